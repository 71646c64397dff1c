// The stations of one partition (engine/partitions.h): records that hold
// their names, in blocks, and a compact hash index over them; what an
// outbox's rows and a worker's table are aggregated into.
#pragma once

#include <cstdint>
#include <vector>

#include "core/totals.h"
#include "engine/outbox.h"
#include "engine/partition_arena.h"

// A station of a partition: its totals, then its name, padded with zeros to
// a multiple of 8 bytes. 24 bytes beside the name: memory per name is what the
// partitions are for. So the record keeps a layout of its own, the extremes
// in 16 bits beside the name's length where a Totals takes 8 bytes more, and
// the shared arithmetic (core/totals.h: add_reading, merge_unchecked).
struct PartitionRecord {
    uint64_t count;
    int64_t sum;      // tenths
    uint32_t name_len;
    int16_t min;      // tenths; every reading lies within +-999
    int16_t max;
};
static_assert(sizeof(PartitionRecord) == 24);

// The records in blocks, in the order they came, and an open-addressing
// index over them. Each slot of the index is 8 bytes: the top 32 bits of the
// name's hash (its tag), and 1 + the record's place (block << 18 | offset /
// 8), or 0 when free. A slot's index is the top bits of its tag, so that a
// doubled index is filled from the tags alone, and the probe walks to the
// next slot, most often in the same cache line; the tag keeps the walk from
// the records of other names. Its memory comes from the partitions' arenas
// (the records' and the indexes'), but for the indexes and blocks of a huge
// page or more, its own, which it releases.
struct RecordBlock {
    unsigned char* bytes;
    uint64_t used;
    uint64_t size;  // a power of two up to 2 MiB, or more for one long name alone
};
struct PartitionTable {
    uint64_t* slots = nullptr;
    uint32_t slot_bits = 0;
    uint64_t stations = 0;
    std::vector<RecordBlock> blocks;
    uint64_t block_bytes = 0;  // the sizes of the blocks

    PartitionTable() = default;
    PartitionTable(const PartitionTable&) = delete;
    PartitionTable& operator=(const PartitionTable&) = delete;
    ~PartitionTable();
};

// Bits of a record's offset (in 8-byte units) within its block, whose first
// 2^21 bytes it addresses.
constexpr unsigned RECORD_OFFSET_BITS = 18;

// The table's index, made at its first station; nothing when it has one.
void make_index(PartitionMemory& memory, PartitionTable& t);

// The record of the name of `len` bytes at `name`, whose name_hash is
// `hash`, found or added (with no readings), in a table whose index is made.
PartitionRecord* find_or_add(PartitionMemory& memory, PartitionTable& t, uint64_t hash, const unsigned char* name,
                             uint64_t len);

// Aggregates the rows of `box` into `t`.
void aggregate_outbox(PartitionMemory& memory, PartitionTable& t, const Outbox& box);

// Gives back the table's index, whose pieces in the indexes' arena go with
// that arena: the table takes no more stations.
void release_index(PartitionTable& t);

// Calls visit(const PartitionRecord&) for every station of the table; its
// name's bytes follow the record.
template <typename Visit>
void for_each_station(const PartitionTable& table, Visit visit) {
    for (const RecordBlock& block : table.blocks) {
        for (uint64_t at = 0; at < block.used;) {
            const auto* record = reinterpret_cast<const PartitionRecord*>(block.bytes + at);
            visit(*record);
            at += sizeof(PartitionRecord) + ((record->name_len + 7) & ~uint64_t{7});
        }
    }
}
