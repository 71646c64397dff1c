/*
 * Scans a chunk into the worker's table or outboxes, then settles with the shared partitions, so
 * forwarded rows leave the worker only once their chunk proved well formed.
 */
#include "run/worker_stations.h"

#include <cstdlib>

WorkerStations::WorkerStations(StationPartitions& shared) : partitions(&shared), table(create_table(shared.key)) {}

WorkerStations::~WorkerStations() {
    release_table(table);
    for (Outbox& box : outboxes) std::free(box.bytes);
}

ScannedRows take_rows(WorkerStations& worker, const unsigned char* base, uint64_t s, uint64_t e) {
    // A null table sends every row to the outboxes; until then both are passed, as the table may
    // fill mid-chunk.
    const ScannedRows scanned = scan_worker_rows(worker.forwarding ? nullptr : &worker.table,
                                                 Forwarding{worker.outboxes, &worker.partitions->key},
                                                 WORKER_STATION_LIMIT, base, s, e);
    finish_chunk(worker, scanned.well_formed);
    return scanned;
}

void finish_chunk(WorkerStations& worker, bool well_formed) {
    if (!well_formed || worker.failed) {
        // Stays set, so later well-formed chunks are dropped too.
        worker.failed = true;
        for (Outbox& box : worker.outboxes) box.used = 0;
        return;
    }
    if (!worker.forwarding && worker.table.stations() >= WORKER_STATION_LIMIT) {
        hand_over_table(*worker.partitions, worker.table);
        worker.forwarding = true;
    }
    empty_outboxes(*worker.partitions, worker.outboxes);
}

void finish_worker(WorkerStations& worker) {
    if (worker.failed) return;
    empty_outboxes(*worker.partitions, worker.outboxes);
    // Also runs after finish_chunk handed the table over, so that call must leave nothing in it to
    // count twice.
    hand_over_table(*worker.partitions, worker.table);
}
