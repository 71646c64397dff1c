// The chunks of an input that can be read at any offset: a regular file,
// read with pread or mapped, or bytes in memory. Workers claim such an
// input's chunks by offset, and each finds the rows that start in its claim.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/chunk_buffer.h"
#include "driver/chunks.h"

// An input whose bytes can be had at any offset.
struct RandomAccessInput {
    int fd = -1;                           // read with pread, unless `bytes` is set
    const unsigned char* bytes = nullptr;  // the whole input: a mapping, or memory
    bool in_memory = false;                // `bytes` is a caller's memory, not a file's mapping
    uint64_t size = 0;
    uint64_t begin = 0;  // where the first row starts: past a byte-order mark
};

// What getting a chunk's rows gave.
struct ChunkRows {
    enum Kind { rows, none, truncated, read_failed } kind = none;
    int error = 0;  // of a failed read
};

// The rows that start in [first, limit) of the input (at or after its
// begin), as `chunk`: where they lie in the input when the fast path's
// allowances are there, or else read into `buffer` (made or grown as
// needed). `none` when no row starts there.
ChunkRows file_chunk(const RandomAccessInput& input, uint64_t first, uint64_t limit, ChunkBuffer& buffer,
                     Chunk& chunk);
