/*
 * Turns scanned chunks into row counts and positioned errors, then merges the ledgers into one
 * result. take_chunk stores a chunk's row count in its ledger and sends a malformed or overlong
 * row through record_event, which also lowers the shared earliest place. Once the ledgers are
 * filled, first_event picks the event with the lowest place and counts the rows ahead of it.
 */
#include "input/chunks.h"

#include <algorithm>

#include "input/chunk_buffer.h"
#include "engine/chunk_scanner.h"
#include "platform/fatal.h"

namespace {

// The malformed row at `offset` of the chunk, after `rows_before`
// well-formed ones, whose text ends at `text_end`.
Error malformed_row(const Chunk& chunk, uint64_t offset, uint64_t rows_before, RowFault fault, uint8_t byte,
                    uint64_t text_end, bool looks_like_header) {
    Error e;
    e.kind = ErrorKind::malformed;
    e.place = chunk.place;
    e.offset = chunk.offset + offset;
    e.row_index = rows_before;
    e.fault = fault;
    e.byte = byte;
    e.header_like = looks_like_header;
    e.text.assign(reinterpret_cast<const char*>(chunk.bytes + offset), text_end - offset);
    return e;
}

Error malformed_row(const Chunk& chunk, const FirstFault& first, uint64_t end) {
    const uint64_t line_end = find_newline(chunk.bytes, first.offset, end);
    const uint64_t text_end = std::min(line_end, first.offset + ROW_TEXT_BYTES);
    const unsigned char* const row = chunk.bytes + first.offset;
    const unsigned char* const row_end = chunk.bytes + line_end;
    // Searching backwards, base() lands just past the last ';', or on `row` when there is none. So
    // "name;value" looks like a header, while "name;1x" (a digit after the ';') and "name" do not.
    const auto separator = std::find(std::make_reverse_iterator(row_end), std::make_reverse_iterator(row), ';').base();
    const bool looks_like_header =
        separator != row && std::none_of(separator, row_end, [](unsigned char b) { return b >= '0' && b <= '9'; });
    return malformed_row(chunk, first.offset, first.rows_before, first.fault, first.byte, text_end, looks_like_header);
}

}  // namespace

void record_event(Ledger& ledger, EarliestEvent& earliest, Error event) {
    // Must come before the move below, which may empty `event`.
    earliest.lower_to(event.place);
    ledger.record(std::move(event));
}

void take_chunk(const ScanChunkRows& scan, Ledger& ledger, EarliestEvent& earliest, const Chunk& chunk) {
    uint64_t rows = 0;
    if (chunk.has_rows) {
        const ScannedRows scanned = scan(chunk.bytes, chunk.first_row, chunk.last_newline);
        rows = scanned.rows;
        if (!scanned.well_formed) {
            // The end is exclusive here but inclusive for `scan`, hence the + 1.
            const FirstFault first = find_first_fault(chunk.bytes, chunk.first_row, chunk.last_newline + 1);
            if (first.fault == RowFault::none) internal_error("the fast path refused rows that parse");
            record_event(ledger, earliest, malformed_row(chunk, first, chunk.last_newline + 1));
            // The chunk gets no chunk_rows entry: row_index already holds its good rows, and a
            // long row would come later anyway.
            return;
        }
    }
    ledger.chunk_rows.emplace_back(chunk.place, rows);
    if (chunk.long_row) {
        // Its first bytes are all there is to show: the rest is more of them.
        const uint64_t at = *chunk.long_row;
        record_event(ledger, earliest, malformed_row(chunk, at, rows, RowFault::too_long, 0, at + ROW_TEXT_BYTES, false));
    }
}

std::optional<FirstEvent> first_event(const std::vector<Ledger>& ledgers) {
    const Error* first = nullptr;
    for (const Ledger& ledger : ledgers) {
        if (ledger.event && (first == nullptr || ledger.event->place < first->place)) first = &*ledger.event;
    }
    if (first == nullptr) return std::nullopt;
    uint64_t rows = 0;
    const ChunkPlace input_start = chunk_place(input_of(first->place), 0);
    for (const Ledger& ledger : ledgers) {
        for (const auto& [place, chunk_rows] : ledger.chunk_rows) {
            // The event's own chunk is left out, since row_index covers it: chunks of 100 and 50
            // rows before it and a row_index of 7 give row 157. Earlier inputs are left out too.
            if (place >= input_start && place < first->place) rows += chunk_rows;
        }
    }
    return FirstEvent{*first, rows};
}

uint64_t rows_scanned(const std::vector<Ledger>& ledgers) {
    uint64_t rows = 0;
    for (const Ledger& ledger : ledgers) {
        // Chunks with a malformed row have no entry, so their good rows are not counted.
        for (const auto& entry : ledger.chunk_rows) rows += entry.second;
    }
    return rows;
}

uint64_t part_start(const PartStarts& starts, ChunkPlace place) {
    const std::vector<uint64_t>& parts = starts[input_of(place)];
    // An input read whole has no parts, so its offsets need no shift.
    return parts.empty() ? 0 : parts[part_of(place)];
}
