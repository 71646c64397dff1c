// The aggregation of one input as a library call: what the program runs, and
// what other callers (the Python module) run without the program's texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "driver/report.h"
#include "driver/run.h"

// How the input's bytes are got. The program and the module leave it
// automatic; tests and benchmarks force each way.
//  - automatic: a regular file is mapped when the page cache holds it in huge
//    pages and the caller can be ended by a shrinking file (see
//    truncation_message), and read with pread otherwise; pipes, terminals and
//    sockets are read in sequence; anything else is mapped, as it always was;
//  - mapped, read: a regular file mapped, or read with pread;
//  - stream: read in sequence from the descriptor's position, whatever it is.
enum class ReadMode { automatic, mapped, read, stream };

struct AggregateOptions {
    unsigned workers = 0;  // 0: one per online processor
    RowRange range;
    ReadMode mode = ReadMode::automatic;
    // A mapped file that another process makes shorter can only be noticed
    // through a signal, which ends the process: then this text goes to
    // standard error and the process exits with truncation_status. Empty
    // (library callers): a file is never mapped.
    std::string truncation_message;
    int truncation_status = 1;
};

// The first row of the input that does not have the row form.
struct MalformedRow {
    uint64_t line = 0;    // 1-based line number of the row; 0 when unknown (a range past the first byte)
    uint64_t offset = 0;  // byte offset of the row's first byte
    std::string reason;   // what is wrong, e.g. "no ';' before the line end"
    std::string hint;     // what the user can do, or empty
    std::string text;     // the row's first bytes (up to 60, not its newline), raw
};

struct AggregateResult {
    TotalsMap totals;
    // Set when the totals are not to be used:
    std::optional<MalformedRow> malformed;
    bool truncated = false;  // the file ended before its size, read at the start, said
};

// Aggregates the rows of the open input `fd` that start in options.range.
// Failures of the platform are fatal errors (see engine/fatal.h).
AggregateResult aggregate_input(int fd, const AggregateOptions& options);
