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
#include "core/run_options.h"
#include "engine/name_hash.h"

struct AggregateOptions {
    unsigned workers = 0;  // 0: one per processor this process may run on
    RowRange range;        // the rows of each input that start in it
    ReadMode mode = ReadMode::automatic;
    // A regular file of another size is the failure size_changed: the caller
    // planned its ranges with this size.
    std::optional<uint64_t> expected_size;
    // When set during the run, the run stops within a fraction of a second,
    // also while it waits on a pipe or FIFO, and gives the failure cancelled.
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

// Why there are no totals.
enum class Failure {
    none,
    open,            // an input cannot be opened, or is a directory: `error`
    read,            // reading an input failed: `error`
    truncated,       // a regular file ended before its size said
    range_past_end,  // the range's start, or its given end, lies past the input's end
    size_changed,    // a regular file's size is not the expected one
    malformed,       // a row does not have the row form: `malformed`
    compressed,      // an input is a compressed file: `compressed_format`
    no_threads,      // no worker thread could start: `error`
    cancelled,       // the cancel flag was set
    too_many_rows,   // a station has more than MAX_STATION_ROWS rows: its sum may have wrapped
};

// The first row of an input that does not have the row form.
struct MalformedRow {
    uint64_t line = 0;       // 1-based line number of the row; 0 when the range starts past the input's first byte
    uint64_t offset = 0;     // byte offset of the row's first byte in its input
    uint64_t row_index = 0;  // 0-based index of the row among the rows of the range
    std::string reason;      // what is wrong, e.g. "no ';' before the line end"
    std::string hint;        // what the user can do, or empty
    std::string text;        // the row's first bytes (up to 60, not its newline), raw
    // The input's first line, with a ';' and no digit after its last one:
    // perhaps a header line, such as "station;temperature", to skip.
    bool header_like = false;
};

struct AggregateResult {
    TotalsMap totals;   // when failure is none
    uint64_t rows = 0;  // rows aggregated, when failure is none
    Failure failure = Failure::none;
    size_t input = 0;   // the input of the failure, as an index into the inputs
    int error = 0;      // the system's error number, for open, read and no_threads
    std::string compressed_format;  // "gzip", "zstd", "xz", "bzip2"
    std::optional<MalformedRow> malformed;
};

// Aggregates the rows of all inputs, in order, into one set of totals.
AggregateResult aggregate_inputs(const std::vector<InputSpec>& inputs, const AggregateOptions& options);

// The same for one file, one open descriptor (read from its position), or
// bytes in memory (read where they lie, never copied whole).
AggregateResult aggregate_path(const std::string& path, const AggregateOptions& options);
AggregateResult aggregate_descriptor(int fd, const AggregateOptions& options);
AggregateResult aggregate_memory(const unsigned char* data, uint64_t size, const AggregateOptions& options);
