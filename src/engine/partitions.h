// Stations past what a worker's own table holds: hash partitions, shared by
// the workers, each aggregated under a lock of its own. Which rows a worker
// forwards, and when it hands its table over, is the worker's policy
// (run/worker_stations.h); here is what the partitions do with them.
//
// Each partition sees only its own share of the names (by the low bits of
// their name_hash), and whichever worker holds its lock aggregates a whole
// outbox into it at once, with the stations of the rows ahead prefetched.
// Every name is thus held once in the partitions, however many workers
// there are. Once every worker has handed over what it holds, the
// partitions' stations are disjoint: the run's totals are their union.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/name_hash.h"
#include "engine/outbox.h"
#include "engine/partition_arena.h"
#include "engine/partition_table.h"
#include "engine/station_table.h"

struct Partition {
    std::mutex lock;
    PartitionTable table;
};

// The partitions of one run, shared by its workers, and the run's key, under
// which the workers' tables place names and the partitions take them.
struct StationPartitions {
    Partition parts[PARTITIONS];
    PartitionMemory memory;
    const NameKey key;
    explicit StationPartitions(const NameKey& run_key) : key(run_key) {}
    StationPartitions(const StationPartitions&) = delete;
    StationPartitions& operator=(const StationPartitions&) = delete;
};

// Aggregates the rows of every outbox of `boxes` (PARTITIONS of them) into
// its partition, and empties it.
void empty_outboxes(StationPartitions& partitions, Outbox* boxes);

// Merges the stations of `table` into the partitions, and releases it.
void hand_over_table(StationPartitions& partitions, StationTable& table);

// The number of stations in the partitions.
uint64_t partition_stations(const StationPartitions& partitions);

// Gives back the partitions' indexes, once the workers have handed over
// everything: the partitions take no more stations.
void release_partition_indexes(StationPartitions& partitions);

// Moves the memory of the partitions' records into `blocks` (each to be
// released with std::free), so that the names for_each_station gave outlive
// the partitions.
void take_partition_blocks(StationPartitions& partitions, std::vector<void*>& blocks);
