// Running the workers over the inputs: the input source hands them chunks,
// each scans its chunks into a table of its own or, past so many names, into
// the run's shared partitions (run/worker_stations.h), which hold everything
// once all are joined.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "input/chunks.h"
#include "input/input_source.h"
#include "results/report.h"
#include "platform/workers.h"
#include "engine/partitions.h"
#include "run/worker_stations.h"

struct RunOptions {
    unsigned workers = 0;  // 0: one per processor this process may run on
    SourceOptions source;
    std::optional<NameKey> key;  // see AggregateOptions
};

// What a run leaves. The partitions' stations are the run's totals only when
// no ledger holds an event and the source met no failure.
struct RunOutput {
    std::unique_ptr<StationPartitions> partitions;
    std::vector<Ledger> ledgers;      // the workers'
    std::optional<Error> failure;     // the input source's: see InputSource::failure
    std::vector<uint8_t> header_lines;  // see InputSource::header_lines
    PartStarts part_starts;             // see InputSource::part_starts
    WorkersRun workers;
};

RunOutput run_inputs(const std::vector<InputSpec>& inputs, const RunOptions& options);
