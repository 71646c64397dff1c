// The buffers that chunks of the input are read into, with the room the fast
// path may read around a chunk's rows.
#pragma once

#include <cstddef>
#include <cstdint>

// A buffer that chunks are read into. `capacity` bytes hold data; before
// them come the fast path's under-read allowance, and after them one byte for
// a newline in place of the input's missing last one and the fast path's
// over-read allowance, so that no read of the scan ever leaves the buffer.
struct ChunkBuffer {
    unsigned char* memory = nullptr;  // the allocation
    unsigned char* bytes = nullptr;   // byte 0 of the data
    size_t capacity = 0;
};

// A buffer of at least `capacity` bytes of data, on huge pages where the
// system offers them. A failure is the failed allocation of platform/fatal.h.
ChunkBuffer make_buffer(size_t capacity);
void release_buffer(ChunkBuffer& buffer);

// Makes the buffer hold at least `capacity` bytes of data, keeping its first
// `used`: for the rest of a row that runs on past the bytes read.
void reserve_buffer(ChunkBuffer& buffer, size_t capacity, size_t used);

// Marks the end of the `n` bytes of data in `buffer` with newlines over the
// buffer's tail: what the fast path reads past a chunk's last row is then the
// same whatever the buffer held before, so a malformed row reads alike every
// time, and the end of the input ends its last row as a newline would.
void mark_data_end(ChunkBuffer& buffer, uint64_t n);

// The offset of the newline that ends the last row of the input, whose data
// ends after `n` bytes in `buffer` (marked with mark_data_end): its own, or
// the one put in after the data.
uint64_t end_of_last_row(const ChunkBuffer& buffer, uint64_t n);

// Offset of the first newline in bytes [from, to), or `to` when there is none.
uint64_t find_newline(const unsigned char* bytes, uint64_t from, uint64_t to);

// Offset of the last newline in bytes [from, to), or `to` when there is none.
uint64_t find_last_newline(const unsigned char* bytes, uint64_t from, uint64_t to);
