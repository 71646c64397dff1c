// The chunks of a stream (a pipe, a terminal, a device, a file whose size
// says nothing): read in sequence by one thread, cut after the last whole row
// of each buffer, and handed on for the workers to scan.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "input/chunk_buffer.h"
#include "input/chunks.h"
#include "input/decompress.h"
#include "core/run_options.h"
#include "engine/row_parser.h"

// Bytes a stream chunk holds at most, and so the data bytes of a stream's
// buffer: a row of MAX_ROW_BYTES and its newline. Every row that lies inside
// a chunk is then within the bound, and a chunk without a newline holds the
// start of a row that is too long.
constexpr uint64_t STREAM_CHUNK_BYTES = MAX_ROW_BYTES + 1;

// What a stream's bytes come from: up to `n` bytes at `buf`, fewer only at
// the stream's end or with an error (a read's, or the compressed data's).
using StreamRead = DecodingReader::Result;
using StreamSource = std::function<StreamRead(unsigned char* buf, size_t n)>;

// The failure of input `index` whose compressed data is damaged: at its first
// chunk, before any of its rows.
Error damaged_input(const DecodeError& error, size_t index);

struct StreamInput {
    StreamSource source;
    size_t index = 0;  // the input's place in the run
    RowRange range;
    const std::atomic<bool>* cancel = nullptr;
    // When set, the first line is a header, no row: skipped, and this set
    // to 1, unless it is longer than a row may be (it is then a row, too
    // long).
    uint8_t* header_lines = nullptr;
    // Whether the stream is the input from its start, where a byte-order
    // mark is skipped; not a part of it further on.
    bool input_start = true;
    // The index of its first chunk in the input, and how many it may have:
    // a part of an input has a range of the input's chunk indices.
    uint64_t first_chunk = 0;
    uint64_t chunks_at_most = uint64_t{1} << CHUNK_INDEX_BITS;
};

// Where the reader gets buffers and puts the chunks it fills: `take` waits
// for a free buffer (false once the run has stopped), `put` hands on a chunk
// read into `buffer` (whose ownership goes with it), `give_back` returns a
// buffer unused. `stopped` tells whether the run no longer needs chunks from
// `place` on.
struct StreamSink {
    std::function<bool(ChunkBuffer&)> take;
    std::function<void(const Chunk&, ChunkBuffer&)> put;
    std::function<void(ChunkBuffer&)> give_back;
    std::function<bool(ChunkPlace)> stopped;
};

// Reads the stream to its end in chunks of whole rows; the part of a row at
// the end of a buffer is carried to the next one. A byte-order mark at its
// start is skipped. Nothing when it was read to its end (or past the range)
// or the run stopped (a failure elsewhere, or no buffer to be had); else the
// error that ended it: read (at the chunk the read was for; EFBIG when it
// has more chunks than it may), damaged (at the input's first chunk, before
// any of its rows), cancelled, or range_past_end (it ended before the
// range's start, or before a given end).
std::optional<Error> read_stream(const StreamInput& input, StreamSink& sink);
