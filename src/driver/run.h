// Running the workers over the inputs: the input source hands them chunks,
// each scans its chunks into a table of its own, and what they leave is
// gathered once all are joined.
#pragma once

#include <optional>
#include <vector>

#include "driver/chunks.h"
#include "driver/input_source.h"
#include "driver/report.h"
#include "driver/workers.h"

struct RunOptions {
    unsigned workers = 0;  // 0: one per processor this process may run on
    SourceOptions source;
};

// What a run leaves. The lists are to be merged only when no ledger holds an
// event and the source met no failure.
struct RunOutput {
    RecordLists lists;            // one per worker, in start order
    std::vector<Ledger> ledgers;  // the workers', then the main thread's
    std::optional<InputFailure> failure;
    WorkersRun workers;
};

RunOutput run_inputs(const std::vector<InputSpec>& inputs, const RunOptions& options);
