#include "engine/station_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "platform/fatal.h"
#include "platform/memory.h"

NameWords name_words(const unsigned char* name, uint64_t len) {
    // name + ";" has len + 1 bytes; word0 takes up to 8 of them, word1 the
    // next up to 8 when the name has 8 bytes or more.
    const uint64_t word0 = load_le_partial(name, len < 8 ? len + 1 : 8);
    const uint64_t word1 = len < 8 ? 0 : load_le_partial(name + 8, len < 16 ? len - 7 : 8);
    return {word0, word1};
}


const unsigned char* store_name(NameStore& store, const unsigned char* name, uint64_t len) {
    // Names are a few to a hundred bytes: blocks of 64 KiB take some
    // thousands each; a longer name gets a block of its own size.
    constexpr size_t BLOCK_BYTES = size_t{64} << 10;
    if (len > store.free_bytes) {
        const size_t bytes = std::max<size_t>(BLOCK_BYTES, len);
        store.blocks.push_back(std::make_unique_for_overwrite<unsigned char[]>(bytes));
        store.free = store.blocks.back().get();
        store.free_bytes = bytes;
    }
    unsigned char* copy = store.free;
    if (len != 0) std::memcpy(copy, name, len);
    store.free += len;
    store.free_bytes -= len;
    return copy;
}

std::string table_full_reason() {
    return "too many distinct station names: one table holds at most " + std::to_string(TABLE_MAX_STATIONS) +
           " stations";
}

StationTable create_table() {
    // A row's slot can be anywhere in the 8 MiB: on 4 KiB pages the few
    // hundred slots of a typical file sit on as many pages, more than the
    // processor's first-level TLB holds. Huge pages, where the system offers
    // them, put the whole table under four entries.
    constexpr size_t bytes = size_t{TABLE_SLOTS} * sizeof(StationSlot);
    static_assert(bytes % TABLE_ALIGNMENT == 0);
    auto* slots = static_cast<StationSlot*>(allocate_huge_pages(bytes));
    // A free slot is all zero bytes (insert_station gives a station its
    // first minimum and maximum): one memset, the fastest way to clear it.
    static_assert(std::is_trivially_copyable_v<StationSlot>);
    std::memset(static_cast<void*>(slots), 0, bytes);
    return StationTable{slots, 0, {}};
}

void release_table(StationTable& table) {
    release_huge_pages(table.slots);
    table.slots = nullptr;
    table.stations = 0;
    table.names = NameStore{};
}

uint32_t insert_station(StationTable& table, uint32_t index, const unsigned char* name, uint64_t len,
                        NameWords words) {
    if (table.stations >= TABLE_MAX_STATIONS) throw TableFull{__FILE__, __LINE__};
    StationSlot& slot = table.slots[index];
    slot.occupied = 1;
    slot.word0 = words.word0;
    slot.word1 = words.word1;
    slot.name_ptr = store_name(table.names, name, len);
    slot.name_len = static_cast<uint32_t>(len);
    slot.min = EMPTY_MIN;
    slot.max = EMPTY_MAX;
    ++table.stations;
    return index;
}

namespace {

// One round of mixing: the multiplier and shift of a well-known 64-bit
// finalizer (0xBF58476D1CE4E5B9, 31), good enough to spread every input bit
// over the high half.
inline uint64_t mix(uint64_t h) {
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 31);
}

}  // namespace

uint32_t probe_step(const unsigned char* name, uint64_t len) {
    // Each group goes in after the previous ones have been mixed, so the
    // order of the groups counts; the length keeps a zero-padded last group
    // apart from a longer name.
    uint64_t h = mix(len ^ 0x9E3779B97F4A7C15ULL);  // 2^64 divided by the golden ratio
    uint64_t o = 0;
    for (; o + 8 <= len; o += 8) {
        h = mix(h ^ load_le64(name + o));
    }
    h = mix(h ^ load_le_partial(name + o, len - o));
    return (static_cast<uint32_t>(h >> 32) | 1) & SLOT_INDEX_MASK;
}

StationSlot* insert_probe(StationTable& table, const unsigned char* name, uint64_t len, uint64_t fold,
                          uint64_t word0, uint64_t word1) {
    uint32_t step = 0;  // computed at the first collision
    for (uint32_t i = slot_hash(fold);; i = (i + step) & SLOT_INDEX_MASK) {
        StationSlot& slot = table.slots[i];
        if (slot.occupied == 0) {
            return table.slots + insert_station(table, i, name, len, NameWords{word0, word1});
        }
        if (slot_holds_name(slot, name, len, word0, word1)) {
            return &slot;
        }
        if (step == 0) step = probe_step(name, len);
    }
}

void collect_table(const StationTable& table, std::vector<StationRecord>& records) {
    for (uint32_t i = 0; i < TABLE_SLOTS; ++i) {
        const StationSlot& slot = table.slots[i];
        if (slot.occupied == 0) continue;
        const char* name = reinterpret_cast<const char*>(slot.name_ptr);
        records.push_back(StationRecord{std::string(name, slot.name_len), slot.min, slot.sum, slot.max, slot.count});
    }
}
