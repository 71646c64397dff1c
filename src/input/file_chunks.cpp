#include "input/file_chunks.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/chunk_scanner.h"
#include "engine/row_parser.h"
#include "platform/input_file.h"

// Every row that lies inside a claim of at most CHUNK_BYTES is within the
// bound, so only a claim's last row, which is read on past it, is measured.
static_assert(MAX_ROW_BYTES >= CHUNK_BYTES);

namespace {

// Bytes read before a chunk with it: the byte just before the chunk tells
// whether a row starts on the chunk's first byte. 64 of them keep every file
// offset at the same place in a cache line as its copy in the buffer, which
// the kernel copies fastest.
constexpr uint64_t READ_BEHIND = 64;
// Bytes read after a chunk with it, for the row that starts in the chunk and
// ends after it: rows are some tens of bytes, so the row is almost always
// there; a longer one is read on to its end, or to the bound.
constexpr uint64_t READ_AHEAD = 4096;

// Some bytes of the input, [from, from + n), at `bytes`, which can be
// extended up to the input's end.
struct Window {
    const unsigned char* bytes;
    uint64_t from;
    uint64_t n;
};

// Where the rows of a claim lie in a window, in input offsets: from s to the
// newline at e, a long row at `long_row`, or the input's end in place of the
// last row's newline.
struct RowSpan {
    bool any = false;        // a row starts in the claim
    uint64_t s = 0;
    uint64_t last = 0;       // the last row that starts in the claim
    uint64_t e = 0;          // its newline, when found
    bool found_end = false;  // e is a newline in the window
    bool ends_input = false; // the last row ends where the input does, without a newline
    bool long_row = false;   // the last row has more than MAX_ROW_BYTES bytes before its newline
};

// The first pass, on the bytes the window holds: where the rows start, and
// whether the last one's end is in the window. `needed` is how far the window
// must reach to settle the last row's end.
RowSpan find_rows(const Window& w, const RandomAccessInput& input, uint64_t first, uint64_t limit, uint64_t& needed) {
    RowSpan span;
    const unsigned char* b = w.bytes - w.from;  // b[x] is input byte x, for x in the window
    // A row starts on the input's begin, or on the byte after a newline.
    if (first <= input.begin) {
        if (input.begin >= limit) return span;
        span.s = input.begin;
    } else {
        const uint64_t newline = find_newline(b, first - 1, limit - 1);
        if (newline == limit - 1) return span;
        span.s = newline + 1;
    }
    span.any = true;
    const uint64_t previous = find_last_newline(b, span.s, limit - 1);
    span.last = previous == limit - 1 ? span.s : previous + 1;
    // The last row's newline: at limit - 1 or after (none lies between its
    // start and limit - 1), and at most MAX_ROW_BYTES bytes after its start.
    needed = std::min(input.size, span.last + MAX_ROW_BYTES + 1);
    const uint64_t e = find_newline(b, limit - 1, std::min(needed, w.from + w.n));
    if (e < std::min(needed, w.from + w.n)) {
        span.e = e;
        span.found_end = true;
    } else if (w.from + w.n >= needed) {
        // Searched all the way: the last row ends with the input, or is too long.
        span.ends_input = needed == input.size && input.size - span.last <= MAX_ROW_BYTES;
        span.long_row = !span.ends_input;
    }
    return span;
}

// Reads input bytes [from, from + n) to buffer offset `at`.
std::optional<Error> read_into(const RandomAccessInput& input, unsigned char* to, uint64_t from, uint64_t n) {
    if (input.bytes != nullptr) {
        std::memcpy(to, input.bytes + from, n);
        return std::nullopt;
    }
    const ReadResult r = read_at(input.fd, to, n, from);
    if (r.error != 0) return error_at(ErrorKind::read, 0, r.error);
    if (r.bytes < n) return error_at(ErrorKind::truncated);
    return std::nullopt;
}

// The chunk from a span: rows [s, e], or up to the row before a long one.
void chunk_from_span(const RowSpan& span, const unsigned char* bytes, uint64_t from, uint64_t e, Chunk& chunk) {
    chunk.bytes = bytes;
    chunk.offset = from;
    chunk.first_row = span.s - from;
    if (span.long_row) {
        chunk.long_row = span.last - from;
        chunk.has_rows = span.last > span.s;
        chunk.last_newline = span.last - 1 - from;
    } else {
        chunk.long_row.reset();
        chunk.has_rows = true;
        chunk.last_newline = e - from;
    }
}

}  // namespace

HeaderEnd header_end(const RandomAccessInput& input) {
    // The header's newline lies within a row's bound of its start.
    const uint64_t limit = std::min(input.size, input.begin + MAX_ROW_BYTES + 1);
    const auto found = [&](uint64_t newline) { return HeaderEnd{true, newline + 1, 0}; };
    if (input.bytes != nullptr) {
        const uint64_t newline = find_newline(input.bytes, input.begin, limit);
        if (newline < limit) return found(newline);
    } else {
        // Read a piece at a time: a header is some tens of bytes.
        std::vector<unsigned char> piece(64 << 10);
        for (uint64_t at = input.begin; at < limit;) {
            const uint64_t n = std::min<uint64_t>(piece.size(), limit - at);
            const ReadResult r = read_at(input.fd, piece.data(), n, at);
            if (r.error != 0) return HeaderEnd{false, 0, r.error};
            const uint64_t newline = find_newline(piece.data(), 0, r.bytes);
            if (newline < r.bytes) return found(at + newline);
            if (r.bytes < n) return HeaderEnd{};
            at += n;
        }
    }
    // No newline: the line runs to the input's end, within the bound (a last
    // row needs no newline), or past it, where it is the too-long row of line
    // 1 as a stream finds it.
    return limit == input.size && input.size - input.begin <= MAX_ROW_BYTES ? HeaderEnd{true, input.size, 0}
                                                                            : HeaderEnd{};
}

ChunkRows file_chunk(const RandomAccessInput& input, uint64_t first, uint64_t limit, ChunkBuffer& buffer,
                     Chunk& chunk) {
    uint64_t needed = 0;
    if (input.bytes != nullptr) {
        // Where the bytes lie, when the fast path's reads around the rows
        // stay in them: every chunk but those at the very start and end of
        // the input, and one whose last row has no newline.
        const RowSpan span = find_rows(Window{input.bytes, 0, input.size}, input, first, limit, needed);
        if (!span.any) return {false, std::nullopt};
        const uint64_t e = span.long_row ? span.last - 1 : span.e;
        if (!span.ends_input && span.s >= SCAN_UNDERREAD_BYTES && e + 1 + SCAN_OVERREAD_BYTES <= input.size) {
            chunk_from_span(span, input.bytes, 0, e, chunk);
            return {true, std::nullopt};
        }
    }
    // Read into the buffer: the claim with the byte before it and some bytes
    // after it, then on to the last row's end where it lies further.
    const uint64_t from = first == 0 ? 0 : (first - 1) / READ_BEHIND * READ_BEHIND;
    uint64_t n = std::min(limit + READ_AHEAD, input.size) - from;
    reserve_buffer(buffer, READ_BEHIND + CHUNK_BYTES + READ_AHEAD, 0);
    if (std::optional<Error> failed = read_into(input, buffer.bytes, from, n)) return {false, std::move(failed)};
    mark_data_end(buffer, n);
    RowSpan span = find_rows(Window{buffer.bytes, from, n}, input, first, limit, needed);
    if (!span.any) return {false, std::nullopt};
    if (!span.found_end && !span.ends_input && !span.long_row) {
        const uint64_t more = needed - (from + n);
        reserve_buffer(buffer, n + more, n);
        if (std::optional<Error> failed = read_into(input, buffer.bytes + n, from + n, more)) {
            return {false, std::move(failed)};
        }
        n += more;
        mark_data_end(buffer, n);
        span = find_rows(Window{buffer.bytes, from, n}, input, first, limit, needed);
    }
    const uint64_t e = span.ends_input ? from + end_of_last_row(buffer, n) : span.long_row ? span.last - 1 : span.e;
    chunk_from_span(span, buffer.bytes, from, e, chunk);
    return {true, std::nullopt};
}
