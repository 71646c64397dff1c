// Why a run gives no totals: one value, made by the stage that meets the
// failure and handed up unchanged, which the program turns into its message
// and status and the Python module into its exception, each in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/chunk_place.h"

// What is wrong with a malformed row (engine/row_parser.h).
enum class RowFault : uint8_t {
    none,
    empty_line,            // a newline where a row should start
    no_separator,          // no ';' before the line end
    no_temperature,        // nothing, or only a '-', between ';' and the line end
    plus_sign,             // "+5.0"
    no_integer_digit,      // ".5"
    too_many_digits,       // more than two digits before the point
    no_point,              // digits, then no '.'
    no_fraction,           // '.', then no digit
    long_fraction,         // two or more digits after the point
    lone_carriage_return,  // a carriage return without a newline after it
    stray_byte,            // any other byte where the temperature should be: `byte`
    after_temperature,     // a byte after a whole temperature, not its line end: `byte`
    too_long,              // more than MAX_ROW_BYTES bytes before the newline
};

enum class ErrorKind : uint8_t {
    open,            // an input cannot be opened, or is a directory: `os_error`
    read,            // reading an input failed: `os_error`
    truncated,       // a regular file ended before its size said
    range_past_end,  // the range's start, or its given end, lies past the input's end
    size_changed,    // a regular file's size is not the expected one
    malformed,       // a row does not have the row form: the row's fields below
    compressed,      // a range of an input that is a compressed file, which is read whole: `format`
    damaged,         // the data of a compressed input is damaged: `format`, and `text` says how
    no_threads,      // no worker thread could start: `os_error`
    cancelled,       // the caller's cancel flag was set
    too_many_rows,   // a station has more than MAX_STATION_ROWS rows: its sum may have wrapped
};

struct Error {
    ErrorKind kind = ErrorKind::open;
    // Where it was met, which orders it among the run's chunks: the input,
    // and the chunk of a row or a read. 0 for a failure of the whole run.
    ChunkPlace place = 0;
    int os_error = 0;  // the system's error number, for open, read and no_threads
    // Of a malformed row: the byte offset of its first byte in its input;
    // of a failed or short read of a file's chunk, the chunk's first byte.
    uint64_t offset = 0;

    // A malformed row. `row_index` and `header_like` are first what its
    // chunk knows (the well-formed rows before it in the chunk; whether it
    // holds a ';' and no digit after its last one, as a header line such as
    // "station;temperature" does), and the run completes them: the row's
    // 0-based index among the rows of the range; whether it is the input's
    // first line, perhaps a header to skip.
    uint64_t line = 0;  // 1-based; 0 when the range starts past the input's first byte
    uint64_t row_index = 0;
    RowFault fault = RowFault::none;
    uint8_t byte = 0;       // the byte at fault, for RowFault::stray_byte and after_temperature
    bool header_like = false;
    // The row's first bytes (up to ROW_TEXT_BYTES, not its newline), raw;
    // of damaged data, what is wrong, e.g. "the gzip data is damaged
    // (invalid block type)".
    std::string text;

    std::string_view format;  // "gzip", "zstd", "xz", "bzip2": static text

    // The input of the failure, as an index into the run's inputs.
    size_t input() const { return input_of(place); }
};

// The error `kind` at `place`, with the system's error number `os_error`.
inline Error error_at(ErrorKind kind, ChunkPlace place = 0, int os_error = 0) {
    Error e;
    e.kind = kind;
    e.place = place;
    e.os_error = os_error;
    return e;
}
