// The aggregation of one input as a library call: what the program runs, and
// what other callers (the Python module) run without the program's texts.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "driver/report.h"

// The rows that start at a byte offset in [start, end) of the input. A row
// belongs to the range in which its first byte lies, so ranges that split an
// input between them count every row exactly once.
struct RowRange {
    uint64_t start = 0;
    uint64_t end = std::numeric_limits<uint64_t>::max();
};

struct AggregateOptions {
    unsigned workers = 0;  // 0: one per online processor
    RowRange range;
};

// The first row of the input that does not have the row form.
struct MalformedRow {
    uint64_t line = 0;    // 1-based line number of the row in the input
    uint64_t offset = 0;  // byte offset of the row's first byte
    std::string reason;   // what is wrong, e.g. "no ';' before the line end"
    std::string text;     // the row's first bytes, raw
};

struct AggregateResult {
    TotalsMap totals;
    std::optional<MalformedRow> malformed;  // set: the totals are not to be used
};

// Aggregates the rows of the open input `fd` that start in options.range.
// Failures of the platform are fatal errors (see engine/fatal.h).
AggregateResult aggregate_input(int fd, const AggregateOptions& options);
