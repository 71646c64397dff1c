// Stations past what a worker's own table should hold: hash partitions,
// shared by the workers, each aggregated under a lock of its own.
//
// A worker starts with a station table of its own, which takes every row at
// the speed of a table in cache. When a file has so many names that the
// table reaches WORKER_STATION_LIMIT, the worker writes the chunk's further
// rows to one outbox per partition, hands its stations to the partitions at
// the chunk's end, and from then on forwards all its rows; it empties its
// outboxes into the partitions after each chunk. Each partition sees only
// its own share of the names, and whichever worker holds its lock aggregates
// a whole outbox into it at once, with the stations of the rows ahead
// prefetched. Every name is thus held once in the partitions, however many
// workers there are, beside at most one table per worker of
// WORKER_STATION_LIMIT names and one chunk's rows in its outboxes.
//
// At the end every worker hands what it holds to the partitions, whose
// stations are then disjoint: the run's totals are their union.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/totals.h"
#include "engine/chunk_scanner.h"
#include "engine/station_table.h"
#include "platform/memory.h"

// How many stations a worker's own table holds before its worker forwards
// its rows: those of a table of 2^18 slots (16 MiB) at its load, one station
// in 8. Files of up to some tens of thousands of names are read at the speed
// of a table in cache; past that, a worker's table misses the cache on most
// rows, and forwarding is faster (the measurements: docs/performance.md,
// "Where forwarding starts").
constexpr uint64_t WORKER_STATION_LIMIT = (uint64_t{1} << 18) >> TABLE_LOAD_SHIFT;

// Partitions: 64, picked by the low 6 bits of a name's hash. With a million
// names each holds some 16,000; each chunk leaves a few tens of kilobytes in
// each outbox, and a lock per outbox per chunk costs nothing beside its rows.
constexpr unsigned PARTITION_BITS = 6;
constexpr unsigned PARTITIONS = 1u << PARTITION_BITS;

// A station of a partition: its totals, then its name, padded to a multiple
// of 8 bytes. 24 bytes beside the name: memory per name is what the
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

// The stations of one partition: records in blocks, in the order they came,
// and an open-addressing index over them. Each slot of the index is 8 bytes:
// the top 32 bits of the name's hash (its tag), and 1 + the record's place
// (block << 18 | offset / 8), or 0 when free. A slot's index is the top bits
// of its tag, so that a doubled index is filled from the tags alone, and the
// probe walks to the next slot, most often in the same cache line; the tag
// keeps the walk from the records of other names.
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
};

// Bits of a record's offset (in 8-byte units) within its block, whose first
// 2^21 bytes it addresses.
constexpr unsigned RECORD_OFFSET_BITS = 18;

// A row handed to a partition, in an outbox: the header, then the name's
// bytes, padded to a multiple of 8 bytes.
struct ForwardedRow {
    uint64_t hash;  // name_hash of the name, under the run's key
    uint32_t name_len;
    int32_t tenths;
};
static_assert(sizeof(ForwardedRow) == 16);

// The bytes a forwarded row of a name of `len` bytes takes.
constexpr uint64_t forwarded_row_bytes(uint64_t len) { return sizeof(ForwardedRow) + ((len + 7) & ~uint64_t{7}); }

// Bytes an outbox keeps free past its rows: a row's name is copied 64 bytes
// at a time (so at most 64 bytes past its row), and read back 16 bytes at a
// time.
constexpr uint64_t OUTBOX_SLACK = 64;

// A worker's rows for one partition, not yet aggregated.
struct Outbox {
    unsigned char* bytes = nullptr;
    uint64_t used = 0;
    uint64_t capacity = 0;  // not counting OUTBOX_SLACK
};

// Makes room in `box` for `bytes` more bytes. Throws AllocationFailure
// (platform/fatal.h) when the memory cannot be obtained.
void reserve_outbox(Outbox& box, uint64_t bytes);

struct Partition {
    std::mutex lock;
    PartitionTable table;
};

// Memory for the partitions' indexes and record blocks below a huge page:
// pieces of power-of-two sizes carved from chunks of one huge page each
// (HUGE_PAGE_BYTES), each at a multiple of its size, and kept for reuse by
// size once released. The small pieces of 64 partitions then sit on a few
// huge pages, which the processor's TLB covers and which cost one page fault
// each, instead of thousands of small pages.
struct PartitionArena {
    std::mutex lock;
    std::vector<void*> chunks;  // each released with std::free
    uint64_t used = HUGE_PAGE_BYTES;  // in the last chunk
    std::vector<void*> released[22];  // by log2 of the size
};

// The partitions of one run, shared by its workers, and the run's key, under
// which the workers' tables place names and the partitions take them.
struct StationPartitions {
    Partition parts[PARTITIONS];
    PartitionArena arena;
    const NameKey key;
    explicit StationPartitions(const NameKey& run_key) : key(run_key) {}
    StationPartitions(const StationPartitions&) = delete;
    StationPartitions& operator=(const StationPartitions&) = delete;
    ~StationPartitions();
};

// What one worker aggregates into: its own table, or its outboxes once it
// forwards.
struct WorkerStations {
    StationPartitions* partitions;
    StationTable table;
    bool forwarding = false;
    bool failed = false;  // a chunk was malformed: the run's totals are not used
    Outbox outboxes[PARTITIONS];

    explicit WorkerStations(StationPartitions& shared);
    WorkerStations(const WorkerStations&) = delete;
    WorkerStations& operator=(const WorkerStations&) = delete;
    ~WorkerStations();
};

// The rows of one chunk (see scan_rows for the arguments), into the worker's
// table or its outboxes, and then finish_chunk.
ScannedRows take_rows(WorkerStations& worker, const unsigned char* base, uint64_t s, uint64_t e);

// After a chunk's scan: a well-formed chunk's forwarded rows go into the
// partitions, and a table that reached WORKER_STATION_LIMIT is handed over,
// its worker forwarding from then on; a malformed one's are dropped, and the
// worker hands nothing over any more (the run ends with the malformed row).
void finish_chunk(WorkerStations& worker, bool well_formed);

// After a worker's last chunk: everything it holds goes into the partitions.
void finish_worker(WorkerStations& worker);

// The number of stations in the partitions.
uint64_t partition_stations(const StationPartitions& partitions);

// Calls visit(const PartitionRecord&) for every station of one partition,
// once the workers have finished; its name's bytes follow the record. The
// partitions' stations are disjoint: each name is in one of them.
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

// Moves the memory of the partitions' records into `blocks` (each to be
// released with std::free), so that the names for_each_station gave outlive
// the partitions.
void take_partition_blocks(StationPartitions& partitions, std::vector<void*>& blocks);
