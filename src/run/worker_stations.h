// What one worker aggregates into, and when it stops filling a table of its
// own and forwards its rows to the run's partitions (engine/partitions.h).
//
// A worker starts with a station table of its own, which takes every row at
// the speed of a table in cache. When a file has so many names that the
// table reaches WORKER_STATION_LIMIT, the worker writes the chunk's further
// rows to one outbox per partition, hands its stations to the partitions at
// the chunk's end, and from then on forwards all its rows; it empties its
// outboxes into the partitions after each chunk. Every name is thus held
// once in the partitions, beside at most one table per worker of
// WORKER_STATION_LIMIT names and one chunk's rows in its outboxes.
//
// At the end every worker hands what it holds to the partitions, whose
// stations are then the run's totals.
#pragma once

#include <cstdint>

#include "engine/chunk_scanner.h"
#include "engine/outbox.h"
#include "engine/partitions.h"
#include "engine/station_table.h"

// How many stations a worker's own table holds before its worker forwards
// its rows: those of a table of 2^18 slots (16 MiB) at its load, one station
// in 8. Files of up to some tens of thousands of names are read at the speed
// of a table in cache; past that, a worker's table misses the cache on most
// rows, and forwarding is faster (the measurements: docs/performance.md,
// "Where forwarding starts").
constexpr uint64_t WORKER_STATION_LIMIT = (uint64_t{1} << 18) >> TABLE_LOAD_SHIFT;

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
