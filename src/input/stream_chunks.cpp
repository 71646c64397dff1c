#include "input/stream_chunks.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "input/input_start.h"
#include "core/on_exit.h"
#include "engine/row_parser.h"
#include "platform/input_file.h"

namespace {

// Trims the rows [s, e] of a chunk whose byte 0 lies at stream offset
// `offset` to those that start in `range`; false when none does.
bool trim_to_range(const unsigned char* bytes, uint64_t offset, const RowRange& range, uint64_t& s, uint64_t& e) {
    if (offset + s < range.start) {
        const uint64_t newline = find_newline(bytes, range.start - 1 - offset, e + 1);
        if (newline >= e) return false;
        s = newline + 1;
    }
    if (offset + e >= range.end) {
        if (offset + s >= range.end) return false;
        e = find_newline(bytes, range.end - 1 - offset, e + 1);
    }
    return true;
}

}  // namespace

Error damaged_input(const DecodeError& error, size_t index) {
    Error damaged = error_at(ErrorKind::damaged, chunk_place(index, 0));
    damaged.format = compression_name(error.format);
    damaged.text = decode_error_text(error);
    return damaged;
}

std::optional<Error> read_stream(const StreamInput& input, StreamSink& sink) {
    ChunkBuffer current;
    if (!sink.take(current)) return std::nullopt;
    // However the reading ends, the buffer in hand goes back.
    const OnExit give_back([&sink, &current] {
        if (current.bytes != nullptr) sink.give_back(current);
    });
    uint64_t n = 0;       // bytes in current
    uint64_t offset = 0;  // stream offset of current's first byte
    bool ended = false;
    // Fills current up to STREAM_CHUNK_BYTES, or to the stream's end; what
    // a failed read ends the reading with, if it fails.
    const ChunkPlace first = chunk_place(input.index, 0);
    const auto fill = [&](ChunkPlace place) -> std::optional<Error> {
        const uint64_t want = STREAM_CHUNK_BYTES - n;
        const StreamRead got = input.source(current.bytes + n, want);
        n += got.bytes;
        if (got.read_error == ECANCELED && input.cancel != nullptr) return error_at(ErrorKind::cancelled, first);
        if (got.read_error != 0) return error_at(ErrorKind::read, place, got.read_error);
        // Whatever rows were decoded before it, the damage is the input's
        // failure (input_source.cpp).
        if (got.error) return damaged_input(*got.error, input.index);
        ended = got.bytes < want;
        return std::nullopt;
    };
    for (uint64_t index = 0;; ++index) {
        const ChunkPlace place = chunk_place(input.index, input.first_chunk + index);
        if (index == input.chunks_at_most) return error_at(ErrorKind::read, place - 1, EFBIG);
        if (sink.stopped(place)) return std::nullopt;
        if (std::optional<Error> failed = fill(place)) return failed;
        if (index == 0 && input.input_start) {
            // Skipped by moving the data over it: rows then start at byte 0
            // of every chunk. The mark is no part of the first row, so the
            // chunk is filled again, for the row to have its whole bound.
            const size_t mark = byte_order_mark_length(current.bytes, n);
            std::memmove(current.bytes, current.bytes + mark, n - mark);
            n -= mark;
            offset = mark;
            if (mark != 0 && !ended) {
                if (std::optional<Error> failed = fill(place)) return failed;
            }
        }
        mark_data_end(current, n);
        if (ended && (offset + n < input.range.start || (!input.range.to_the_end() && offset + n < input.range.end))) {
            return error_at(ErrorKind::range_past_end, first);
        }
        if (ended && n == 0) return std::nullopt;
        Chunk chunk;
        chunk.place = place;
        chunk.offset = offset;
        chunk.bytes = current.bytes;
        uint64_t e = ended ? end_of_last_row(current, n) : find_last_newline(current.bytes, 0, n);
        if (e == n && !ended) {
            // STREAM_CHUNK_BYTES without a newline, from the start of a row.
            chunk.long_row = 0;
            sink.put(chunk, current);
            return std::nullopt;
        }
        uint64_t s = 0;
        if (index == 0 && input.header_lines != nullptr) {
            // Its newline is in this chunk: a longer first line went above.
            s = find_newline(current.bytes, 0, e + 1) + 1;
            *input.header_lines = 1;
        }
        chunk.has_rows = s <= e && trim_to_range(current.bytes, offset, input.range, s, e);
        chunk.first_row = s;
        chunk.last_newline = e;
        const bool past_range = offset + e + 1 >= input.range.end;
        ChunkBuffer next;
        if (!ended && !past_range) {
            if (!sink.take(next)) return std::nullopt;
            const uint64_t carry = n - (e + 1);
            std::memcpy(next.bytes, current.bytes + e + 1, carry);
            n = carry;
        }
        if (chunk.has_rows) {
            sink.put(chunk, current);
        } else {
            sink.give_back(current);
        }
        current = next;  // none when the stream ended
        if (ended || past_range) return std::nullopt;
        offset += e + 1;
    }
}
