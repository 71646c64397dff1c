#include "engine/partition_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/bytes.h"
#include "platform/fatal.h"
#include "platform/memory.h"

namespace {

// A partition's index starts with 2^10 slots (8 KiB) and doubles past half
// full: a file with few names costs the partitions little, and a walk is
// short, most often within the cache line of the first slot.
constexpr uint32_t PARTITION_INITIAL_SLOT_BITS = 10;

// The longest walk a record's slot may lie from its first slot: an insert
// whose walk would be longer doubles the index instead, as does a doubling
// that would leave such a walk. At most half full, with tags as good as
// random to the input (the run's key), a walk passes k slots of one cluster
// about as often as (1/2 e^(1/2))^k (the tail of the cluster lengths of
// linear probing at load 1/2): about once in 10^10 inserts for 128 slots, 16
// cache lines of the index. Only a broken hash reaches it.
constexpr uint64_t PARTITION_PROBE_LIMIT = 128;

// As for a station table (TABLE_WALK_GROWTHS): an index doubles for long
// walks until it is 2^3 times sparser than its load (half full) requires,
// and keeps the walk past that.
constexpr uint32_t PARTITION_WALK_GROWTHS = 3;
constexpr bool index_may_grow_for_walks(uint64_t stations, uint32_t slot_bits) {
    return (uint64_t{1} << slot_bits) >> (1 + PARTITION_WALK_GROWTHS) <= stations;
}

// Record blocks: the first of 16 KiB, each next one an eighth of the bytes
// of those before it (a power of two), up to 2 MiB, the largest block a
// record's offset addresses and the size of a huge page. A block's first
// record brings in the whole huge page it lies on, zeroed: the part of the
// last block not yet used stays an eighth of the records' bytes, where
// blocks of twice the last would leave up to half of them.
constexpr uint64_t FIRST_BLOCK_BYTES = uint64_t{16} << 10;
constexpr uint64_t LARGEST_BLOCK_BYTES = uint64_t{1} << (RECORD_OFFSET_BITS + 3);
static_assert(LARGEST_BLOCK_BYTES == HUGE_PAGE_BYTES);

uint64_t* allocate_index(PartitionArena& arena, uint32_t slot_bits) {
    if (slot_bits > 32) allocation_failed(SIZE_MAX);  // a slot's index is the top bits of a 32-bit tag
    const uint64_t bytes = sizeof(uint64_t) << slot_bits;
    auto* const slots = static_cast<uint64_t*>(arena_allocate(arena, bytes));
    std::memset(slots, 0, bytes);
    return slots;
}

uint64_t record_bytes(uint64_t len) { return sizeof(PartitionRecord) + ((len + 7) & ~uint64_t{7}); }

// The record that a slot's reference (1 + place) names.
inline PartitionRecord* record_at(const PartitionTable& t, uint64_t slot) {
    const uint64_t place = (slot & 0xFFFFFFFF) - 1;
    return reinterpret_cast<PartitionRecord*>(t.blocks[place >> RECORD_OFFSET_BITS].bytes +
                                              ((place & ((uint64_t{1} << RECORD_OFFSET_BITS) - 1)) << 3));
}

// A new record for the name of `len` bytes at `name`, with no readings; its
// reference (1 + place).
uint64_t append_record(PartitionArena& arena, PartitionTable& t, const unsigned char* name, uint64_t len) {
    const uint64_t bytes = record_bytes(len);
    if (t.blocks.empty() || t.blocks.back().used + bytes > t.blocks.back().size) {
        uint64_t size = std::clamp(std::bit_floor(t.block_bytes / 8), FIRST_BLOCK_BYTES, LARGEST_BLOCK_BYTES);
        while (size < bytes && size < LARGEST_BLOCK_BYTES) size *= 2;
        size = std::max(size, bytes);
        // A reference is 32 bits: 14 for the block, 18 for the offset.
        if (t.blocks.size() >= (uint64_t{1} << (32 - RECORD_OFFSET_BITS)) - 1) allocation_failed(size);
        t.blocks.push_back({static_cast<unsigned char*>(arena_allocate(arena, size)), 0, size});
        t.block_bytes += size;
    }
    RecordBlock& block = t.blocks.back();
    auto* const record = reinterpret_cast<PartitionRecord*>(block.bytes + block.used);
    *record = PartitionRecord{0, 0, static_cast<uint32_t>(len), EMPTY_MIN, EMPTY_MAX};
    // The name's last word is cleared first, so that its padding is zeros
    // (same_name reads it).
    if (len != 0) {
        std::memset(reinterpret_cast<unsigned char*>(record + 1) + ((len - 1) & ~uint64_t{7}), 0, 8);
        std::memcpy(record + 1, name, len);
    }
    const uint64_t place = (uint64_t{t.blocks.size() - 1} << RECORD_OFFSET_BITS) | (block.used >> 3);
    block.used += bytes;
    return place + 1;
}

// Puts every slot of `t`'s index into `slots`, 2^bits free slots, by its tag
// alone; false when one walked past PARTITION_PROBE_LIMIT slots there.
bool place_index(const PartitionTable& t, uint64_t* slots, uint32_t bits) {
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    bool within_limit = true;
    for (uint64_t k = 0; k < (uint64_t{1} << t.slot_bits); ++k) {
        const uint64_t s = t.slots[k];
        if (s == 0) continue;
        uint64_t i = (s >> 32) >> (32 - bits);
        uint64_t probes = 1;
        for (; slots[i] != 0; ++probes) i = (i + 1) & mask;
        within_limit &= probes <= PARTITION_PROBE_LIMIT;
        slots[i] = s;
    }
    return within_limit;
}

// Doubles the index, and again while a slot would lie past the probe limit
// and the index may grow for walks.
void grow_index(PartitionArena& arena, PartitionTable& t) {
    uint32_t bits = t.slot_bits + 1;
    uint64_t* slots = allocate_index(arena, bits);
    while (!place_index(t, slots, bits) && index_may_grow_for_walks(t.stations, bits)) {
        arena_release(arena, slots, sizeof(uint64_t) << bits);
        slots = allocate_index(arena, ++bits);
    }
    arena_release(arena, t.slots, sizeof(uint64_t) << t.slot_bits);
    t.slots = slots;
    t.slot_bits = bits;
}

// The index of the slot that a walk for `hash` looks at first: the top bits
// of its tag. Where find_or_add starts, and the aggregation prefetches from,
// rows ahead.
inline uint64_t first_slot_index(const PartitionTable& t, uint64_t hash) { return (hash >> 32) >> (32 - t.slot_bits); }

// How many rows ahead the aggregation of an outbox prefetches: the index
// slots of the rows 3 * AHEAD on, the records of the rows AHEAD on, once
// their slots have had the time of 2 * AHEAD rows to come in, so that each
// row's two trips to memory overlap with those of the rows around it.
constexpr unsigned AHEAD = 16;

// How many slots of a name's walk the prefetch of its record looks at. An
// index is between a quarter and half full; at half, linear probing leaves
// a quarter of the names past their first slot, and 3% 4 slots or more past
// it (by simulation: 2^14 random names in 2^15 slots; 13% and 0.3% at a
// quarter). Those past it would miss the cache when their row comes. The
// 4 slots are most often in the line that the slot's prefetch brought in.
constexpr unsigned RECORD_WALK = 4;

const ForwardedRow* next_row(const ForwardedRow* row) {
    return reinterpret_cast<const ForwardedRow*>(reinterpret_cast<const unsigned char*>(row) +
                                                 forwarded_row_bytes(row->name_len));
}

}  // namespace

PartitionTable::~PartitionTable() {
    // The arenas' pieces go with the arenas.
    release_index(*this);
    for (const RecordBlock& block : blocks) {
        if (block.size >= HUGE_PAGE_BYTES) release_huge_pages(block.bytes);
    }
}

void release_index(PartitionTable& t) {
    if (t.slots != nullptr && (sizeof(uint64_t) << t.slot_bits) >= HUGE_PAGE_BYTES) release_huge_pages(t.slots);
    t.slots = nullptr;
    t.slot_bits = 0;
}

void make_index(PartitionMemory& memory, PartitionTable& t) {
    if (t.slots != nullptr) return;
    t.slots = allocate_index(memory.indexes, PARTITION_INITIAL_SLOT_BITS);
    t.slot_bits = PARTITION_INITIAL_SLOT_BITS;
}

namespace {

// Whether the record's name is the name of `len` bytes at `name`. When
// `NamePadded`, that name may be read in whole 8-byte words, past its end up
// to the next multiple of 8, as the record's may (padded with zeros): word
// by word, in line, the last one cut to the name.
template <bool NamePadded>
inline bool same_name(const PartitionRecord& record, const unsigned char* name, uint64_t len) {
    if (record.name_len != len) return false;
    const auto* mine = reinterpret_cast<const unsigned char*>(&record + 1);
    if constexpr (!NamePadded) {
        // An empty name may have no bytes to point at.
        return len == 0 || std::memcmp(mine, name, len) == 0;
    } else {
        uint64_t k = 0;
        for (; k + 8 <= len; k += 8) {
            if (load_le64(mine + k) != load_le64(name + k)) return false;
        }
        return k == len || load_le64(mine + k) == (load_le64(name + k) & (~uint64_t{0} >> (64 - 8 * (len - k))));
    }
}

// A record is added in the first free slot of its walk, unless the walk
// passed PARTITION_PROBE_LIMIT slots and the index may grow for it: then the
// index doubles first, and the walk starts again. So a record, once placed
// within the limit, is found again within it.
template <bool NamePadded>
PartitionRecord* find_or_add_name(PartitionMemory& memory, PartitionTable& t, uint64_t hash, const unsigned char* name,
                                  uint64_t len) {
    const uint64_t tag = hash >> 32;
    const uint64_t mask = (uint64_t{1} << t.slot_bits) - 1;
    uint64_t probes = 1;
    for (uint64_t i = first_slot_index(t, hash);; i = (i + 1) & mask, ++probes) {
        const uint64_t s = t.slots[i];
        if (s == 0) {
            if (probes > PARTITION_PROBE_LIMIT && index_may_grow_for_walks(t.stations + 1, t.slot_bits)) [[unlikely]] {
                grow_index(memory.indexes, t);
                return find_or_add_name<NamePadded>(memory, t, hash, name, len);
            }
            const uint64_t slot = tag << 32 | append_record(memory.records, t, name, len);
            t.slots[i] = slot;
            PartitionRecord* const record = record_at(t, slot);
            if (++t.stations > (uint64_t{1} << t.slot_bits) / 2) grow_index(memory.indexes, t);
            return record;
        }
        if ((s >> 32) == tag) {
            PartitionRecord* const record = record_at(t, s);
            if (same_name<NamePadded>(*record, name, len)) return record;
        }
    }
}

}  // namespace

PartitionRecord* find_or_add(PartitionMemory& memory, PartitionTable& t, uint64_t hash, const unsigned char* name,
                             uint64_t len) {
    return find_or_add_name<false>(memory, t, hash, name, len);
}

void aggregate_outbox(PartitionMemory& memory, PartitionTable& t, const Outbox& box) {
    const auto* row = reinterpret_cast<const ForwardedRow*>(box.bytes);
    const auto* const end = reinterpret_cast<const ForwardedRow*>(box.bytes + box.used);
    make_index(memory, t);
    const ForwardedRow* slots_ahead = row;    // rows whose index slot is prefetched next
    const ForwardedRow* records_ahead = row;  // rows whose record is prefetched next
    const auto prefetch_slot = [&] {
        __builtin_prefetch(t.slots + first_slot_index(t, slots_ahead->hash));
        slots_ahead = next_row(slots_ahead);
    };
    // The record of the first slot of the name's walk, among its first
    // RECORD_WALK, whose tag is the name's: the record line, and the next
    // ones when the name may run into them. (The index may have doubled
    // since the rows before: its size is read each time.)
    const auto prefetch_record = [&] {
        const uint64_t tag = records_ahead->hash >> 32;
        const uint64_t mask = (uint64_t{1} << t.slot_bits) - 1;
        uint64_t i = first_slot_index(t, records_ahead->hash);
        for (unsigned k = 0; k < RECORD_WALK; ++k, i = (i + 1) & mask) {
            const uint64_t s = t.slots[i];
            if (s == 0) break;
            if ((s >> 32) != tag) continue;
            const auto* record = reinterpret_cast<const char*>(record_at(t, s));
            __builtin_prefetch(record, 1);
            // The lines after the first that the record and its name cover.
            const uint64_t line_end = (reinterpret_cast<uintptr_t>(record) & 63) + sizeof(PartitionRecord) +
                                      records_ahead->name_len;
            for (uint64_t line = 64; line < line_end && line <= 128; line += 64) __builtin_prefetch(record + line);
            break;
        }
        records_ahead = next_row(records_ahead);
    };
    for (unsigned k = 0; k < 3 * AHEAD && slots_ahead < end; ++k) prefetch_slot();
    for (unsigned k = 0; k < AHEAD && records_ahead < end; ++k) prefetch_record();
    for (; row < end; row = next_row(row)) {
        if (slots_ahead < end) prefetch_slot();
        if (records_ahead < end) prefetch_record();
        PartitionRecord* const record =
            find_or_add_name<true>(memory, t, row->hash, reinterpret_cast<const unsigned char*>(row + 1), row->name_len);
        add_reading(*record, row->tenths);
    }
}
