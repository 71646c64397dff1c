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

namespace {

// Slot memory for 2^slot_bits slots, every one free. A row's slot can be
// anywhere in a table: on 4 KiB pages the few hundred slots of a typical file
// sit on as many pages, more than the processor's first-level TLB holds.
// Huge pages, where the system offers them, put 8 MiB under four entries.
static_assert(TABLE_ALIGNMENT == HUGE_PAGE_BYTES, "a large table is made of whole huge pages");

StationSlot* allocate_slots(uint32_t slot_bits) {
    if (slot_bits > 32) allocation_failed(SIZE_MAX);  // indices are 32-bit
    const size_t bytes = (size_t{1} << slot_bits) * sizeof(StationSlot);
    // A free slot is all zero bytes (insert_station gives a station its
    // first minimum and maximum): a large table comes zeroed from the
    // system, a small one is cleared with one memset.
    static_assert(std::is_trivially_copyable_v<StationSlot>);
    if (bytes >= TABLE_ALIGNMENT) return static_cast<StationSlot*>(allocate_zeroed_huge_pages(bytes));
    void* memory = nullptr;
    if (posix_memalign(&memory, alignof(StationSlot), bytes) != 0) allocation_failed(bytes);
    std::memset(memory, 0, bytes);
    return static_cast<StationSlot*>(memory);
}

void release_slots(StationSlot* slots, uint32_t slot_bits) {
    if (const size_t bytes = (size_t{1} << slot_bits) * sizeof(StationSlot); bytes >= TABLE_ALIGNMENT) {
        release_zeroed_huge_pages(slots, bytes);
    } else {
        std::free(slots);
    }
}

// Puts a new station into the free slot `slot`.
StationSlot* insert_station(StationTable& table, StationSlot& slot, const unsigned char* name, uint64_t len,
                            NameWords words) {
    slot.occupied = 1;
    slot.word0 = words.word0;
    slot.word1 = words.word1;
    slot.name_ptr = store_name(table.names, name, len);
    slot.name_len = static_cast<uint32_t>(len);
    slot.min = EMPTY_MIN;
    slot.max = EMPTY_MAX;
    ++table.stations;
    return &slot;
}

}  // namespace

StationTable create_table(uint32_t slot_bits, uint32_t load_shift) {
    StationTable table;
    table.slots = allocate_slots(slot_bits);
    table.slot_bits = slot_bits;
    table.offset_shift = 64 - slot_bits - 6;
    table.load_shift = load_shift;
    return table;
}

void release_table(StationTable& table) {
    if (table.slots != nullptr) release_slots(table.slots, table.slot_bits);
    table.slots = nullptr;
    table.stations = 0;
    table.names = NameStore{};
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
    return static_cast<uint32_t>(h >> 32) | 1;
}

StationSlot* insert_probe(StationTable& table, const unsigned char* name, uint64_t len, uint64_t fold,
                          uint64_t word0, uint64_t word1) {
    uint32_t step = 0;  // computed at the first collision
    for (uint32_t i = slot_hash(fold, table.slot_bits);; i = (i + step) & table.index_mask()) {
        StationSlot& slot = table.slots[i];
        if (slot.occupied == 0) {
            // The growth check, on the insert alone: the rows of known
            // stations never see it.
            if (table.stations + 1 > table.capacity() >> table.load_shift) [[unlikely]] {
                grow_table(table);
                return insert_probe(table, name, len, fold, word0, word1);
            }
            return insert_station(table, slot, name, len, NameWords{word0, word1});
        }
        if (slot_holds_name(slot, name, len, word0, word1)) {
            return &slot;
        }
        if (step == 0) step = probe_step(name, len);
    }
}

void grow_table(StationTable& table) {
    const uint32_t bits = table.slot_bits + 1;
    StationSlot* const slots = allocate_slots(bits);
    const uint32_t mask = (uint32_t{1} << bits) - 1;  // bits <= 32
    // In slot order: the stations of slot i go to slots 2i and 2i + 1 unless
    // they walked, so the new table fills nearly in order.
    for (uint64_t k = 0; k < table.capacity(); ++k) {
        const StationSlot& old = table.slots[k];
        if (old.occupied == 0) continue;
        const uint64_t fold = name_fold(old.name_len, NameWords{old.word0, old.word1});
        uint32_t i = slot_hash(fold, bits);
        if (slots[i].occupied != 0) {
            // Every station is distinct: the first free slot on the walk.
            const uint32_t step = probe_step(old.name_ptr, old.name_len);
            do i = (i + step) & mask; while (slots[i].occupied != 0);
        }
        slots[i] = old;
    }
    release_slots(table.slots, table.slot_bits);
    table.slots = slots;
    table.slot_bits = bits;
    table.offset_shift = 64 - bits - 6;
}
