#include "engine/station_table.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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
    // empty totals): a large table comes zeroed from the system, a small one
    // is cleared with one memset.
    static_assert(std::is_trivially_copyable_v<StationSlot>);
    if (bytes >= TABLE_ALIGNMENT) return static_cast<StationSlot*>(allocate_zeroed_huge_pages(bytes));
    void* memory = nullptr;
    static_assert(TABLE_PAIR_ALIGNMENT == 2 * sizeof(StationSlot));
    if (posix_memalign(&memory, TABLE_PAIR_ALIGNMENT, bytes) != 0) allocation_failed(bytes);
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
                            KeyedFold keyed) {
    slot.occupied = 1;
    slot.keyed0 = keyed.a;
    slot.keyed1 = keyed.b;
    slot.name_ptr = store_name(table.names, name, len);
    slot.name_len = static_cast<uint32_t>(len);
    slot.totals = Totals{};
    table.occupied.push_back(static_cast<uint32_t>(&slot - table.slots));
    return &slot;
}

}  // namespace

StationTable create_table(const NameKey& key, uint32_t slot_bits, uint32_t load_shift) {
    assert(slot_bits >= 1);  // a table of pairs of slots (pair_slot)
    StationTable table;
    table.key = key;
    table.slots = allocate_slots(slot_bits);
    table.slot_bits = slot_bits;
    table.load_shift = load_shift;
    return table;
}

void release_table(StationTable& table) {
    if (table.slots != nullptr) release_slots(table.slots, table.slot_bits);
    table.slots = nullptr;
    table.occupied = {};
    table.names = NameStore{};
}

uint32_t probe_step(const NameKey& key, const unsigned char* name, uint64_t len) {
    // The hash's top half: its low bits pick the partition of a name that a
    // worker hands over (engine/partitions.h), in another table.
    return static_cast<uint32_t>(name_hash<false>(key, name, len) >> 32) | 1;
}

StationSlot* insert_probe(StationTable& table, const unsigned char* name, uint64_t len, uint64_t keyed_a,
                          uint64_t keyed_b) {
    const KeyedFold keyed{keyed_a, keyed_b};
    for (TableWalk walk(slot_hash(keyed, table.slot_bits), table.index_mask());; walk.next(table.key, name, len)) {
        StationSlot& slot = table.slots[walk.at];
        if (slot.occupied == 0) {
            // The growth checks, on the insert alone: the rows of known
            // stations never see them. A station placed within the limit is
            // found again within it (no station ever leaves its slot but by
            // a growth, which places every one anew).
            if (table.stations() + 1 > table.capacity() >> table.load_shift ||
                (walk.probes > TABLE_PROBE_LIMIT &&
                 may_grow_for_walks(table.stations() + 1, table.slot_bits, table.load_shift))) [[unlikely]] {
                grow_table(table);
                return insert_probe(table, name, len, keyed_a, keyed_b);
            }
            return insert_station(table, slot, name, len, keyed);
        }
        if (slot_holds_name(slot, name, len, keyed)) {
            return &slot;
        }
    }
}

namespace {

// Places every station of `table` into `slots`, 2^bits free slots, and
// their indices into `occupied`; false when one walked past
// TABLE_PROBE_LIMIT slots there. In the order of table.occupied, which
// grow_table puts in slot order: the stations of slot i go to slots i and
// i + 2^bits / 2 unless they walked, so the new table fills nearly in order.
bool place_stations(const StationTable& table, StationSlot* slots, uint32_t bits, std::vector<uint32_t>& occupied) {
    const uint32_t mask = (uint32_t{1} << bits) - 1;  // bits <= 32
    bool within_limit = true;
    occupied.clear();
    for (const uint32_t k : table.occupied) {
        const StationSlot& old = table.slots[k];
        // Every station is distinct: the first free slot on its walk.
        TableWalk walk(slot_hash(KeyedFold{old.keyed0, old.keyed1}, bits), mask);
        while (slots[walk.at].occupied != 0) walk.next(table.key, old.name_ptr, old.name_len);
        within_limit &= walk.probes <= TABLE_PROBE_LIMIT;
        slots[walk.at] = old;
        occupied.push_back(walk.at);
    }
    return within_limit;
}

}  // namespace

void grow_table(StationTable& table) {
    uint32_t bits = table.slot_bits + 1;
    StationSlot* slots = allocate_slots(bits);
    std::sort(table.occupied.begin(), table.occupied.end());
    std::vector<uint32_t> occupied;
    occupied.reserve(table.occupied.size() + 1);
    while (!place_stations(table, slots, bits, occupied) &&
           may_grow_for_walks(table.stations(), bits, table.load_shift)) {
        release_slots(slots, bits);
        slots = allocate_slots(++bits);
    }
    release_slots(table.slots, table.slot_bits);
    table.slots = slots;
    table.slot_bits = bits;
    table.occupied = std::move(occupied);
}
