// The aggregation of inputs as a library call: what the program runs, and
// what other callers (the Python module) run without the program's texts.
//
// The outcome (totals, failure, message) never depends on the number of
// workers or on how they are scheduled: every chunk has a place (its input,
// then its offset), and the failure reported is the one at the earliest
// place, whichever thread met it when.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/input_source.h"
#include "results/report.h"
#include "core/error.h"
#include "core/run_options.h"
#include "engine/name_hash.h"

struct AggregateOptions {
    unsigned workers = 0;  // 0: one per processor this process may run on
    RowRange range;        // the rows of each input that start in it
    ReadMode mode = ReadMode::automatic;
    // A regular file of another size is the error size_changed: the caller
    // planned its ranges with this size.
    std::optional<uint64_t> expected_size;
    // When set during the run, the run stops within a fraction of a second,
    // also while it waits on a pipe or FIFO, and gives the error cancelled.
    const std::atomic<bool>* cancel = nullptr;
    MapPolicy map = MapPolicy::never;  // see core/run_options.h
    // The first line of every input is a header: see SourceOptions. Line
    // numbers still count it; row indexes do not.
    bool skip_header = false;
    // The key of the run's hashes; unset, a new one from the system's
    // randomness. Only where names go in memory depends on it, never the
    // outcome: tests fix it so that their runs repeat.
    std::optional<NameKey> key;
};

struct AggregateResult {
    TotalsMap totals;   // when there is no error
    uint64_t rows = 0;  // rows aggregated, when there is no error
    // Why there are no totals: the failure at the earliest place.
    std::optional<Error> error;
};

// Aggregates the rows of all inputs, in order, into one set of totals.
AggregateResult aggregate_inputs(const std::vector<InputSpec>& inputs, const AggregateOptions& options);

// The same for one file, one open descriptor (read from its position), or
// bytes in memory (read where they lie, never copied whole).
AggregateResult aggregate_path(const std::string& path, const AggregateOptions& options);
AggregateResult aggregate_descriptor(int fd, const AggregateOptions& options);
AggregateResult aggregate_memory(const unsigned char* data, uint64_t size, const AggregateOptions& options);
