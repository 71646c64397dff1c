// The chunks of an input that can be read at any offset: a regular file,
// read with pread or mapped, or bytes in memory. Workers claim such an
// input's chunks by offset, and each finds the rows that start in its claim.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "input/chunk_buffer.h"
#include "input/chunks.h"

// An input whose bytes can be had at any offset.
struct RandomAccessInput {
    int fd = -1;                           // read with pread, unless `bytes` is set
    const unsigned char* bytes = nullptr;  // the whole input: a mapping, or memory
    bool in_memory = false;                // `bytes` is a caller's memory, not a file's mapping
    uint64_t size = 0;
    uint64_t begin = 0;  // where the first row starts: past a byte-order mark
};

// What getting a chunk's rows gave: whether any row starts in the claim
// (`chunk` then holds them), or the error of a read that failed (read, with
// its os_error) or found the file shorter than its size (truncated), whose
// place and offset the caller sets.
struct ChunkRows {
    bool any = false;
    std::optional<Error> error;
};

// Where the rows of an input start when its first line is a header: past
// the newline that ends the line that starts at its begin, or at its end
// when that line runs to it. Not skipped when the line is longer than a row
// may be (it is then a row, too long), nor when a read fails (`error`) or
// finds the file shorter than its size.
struct HeaderEnd {
    bool skipped = false;
    uint64_t end = 0;
    int error = 0;
};
HeaderEnd header_end(const RandomAccessInput& input);

// The rows that start in [first, limit) of the input (at or after its
// begin), as `chunk`: where they lie in the input when the fast path's
// allowances are there, or else read into `buffer` (made or grown as
// needed).
ChunkRows file_chunk(const RandomAccessInput& input, uint64_t first, uint64_t limit, ChunkBuffer& buffer,
                     Chunk& chunk);
