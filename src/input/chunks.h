// Chunks: what the workers scan, whatever the input they come from; and
// what a run keeps of them beside the tables: the rows of each, for the line
// number of a malformed row, and the first event that ended the reading.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/row_parser.h"
#include "engine/chunk_scanner.h"

// A chunk's place in the run: its input's index in the upper bits, its own
// index in that input in the lower ones. Places order chunks as the inputs
// are named and read, so "earliest" never depends on which worker got what.
using ChunkPlace = uint64_t;
constexpr unsigned CHUNK_INDEX_BITS = 40;  // 2^40 chunks of 2 MiB: 2 EiB an input
constexpr ChunkPlace chunk_place(size_t input, uint64_t index) {
    return static_cast<uint64_t>(input) << CHUNK_INDEX_BITS | index;
}
constexpr size_t input_of(ChunkPlace place) { return static_cast<size_t>(place >> CHUNK_INDEX_BITS); }

// A chunk to scan: the rows from `first_row` up to and including the newline
// at `last_newline` of `bytes`, whose byte 0 lies at offset `offset` of its
// input; no rows when `has_rows` is false. With the allowances of the fast
// path around them (engine/chunk_scanner.h). A row with more than MAX_ROW_BYTES bytes before
// its newline may follow them, at `long_row`.
struct Chunk {
    const unsigned char* bytes = nullptr;
    uint64_t offset = 0;
    uint64_t first_row = 0;
    uint64_t last_newline = 0;
    bool has_rows = false;
    std::optional<uint64_t> long_row;
    ChunkPlace place = 0;
};

// What ended the reading of an input, met in one of its chunks.
enum class EventKind {
    malformed,    // a row without the row form
    read_failed,  // a read of the input failed: `error`
    truncated,    // a regular file ended before its size said
};
struct ChunkEvent {
    ChunkPlace place = 0;
    EventKind kind = EventKind::malformed;
    uint64_t offset = 0;       // of the malformed row, in its input
    uint64_t rows_before = 0;  // well-formed rows before it in its chunk
    RowFault fault = RowFault::none;
    int error = 0;
    std::string text;  // the malformed row's first bytes, up to its newline
    uint8_t byte = 0;  // the byte at fault, for RowFault::stray_byte and after_temperature
    // The malformed row holds a ';' and no digit after its last one, as a
    // header line such as "station;temperature" does.
    bool looks_like_header = false;
};

// The first bytes of a malformed row that its message shows.
constexpr uint64_t ROW_TEXT_BYTES = 60;

// What one worker (or the thread that reads a stream) keeps of its chunks.
struct Ledger {
    std::vector<std::pair<ChunkPlace, uint64_t>> chunk_rows;  // place, rows
    std::optional<ChunkEvent> event;                          // the earliest it met

    void record(ChunkEvent e) {
        if (!event || e.place < event->place) event = std::move(e);
    }
};

// The place of the earliest event any thread has met so far: chunks after it
// need no scan, since the run ends with that event (or an earlier one), not
// with a report.
class EarliestEvent {
public:
    bool passed(ChunkPlace place) const { return place > first_.load(std::memory_order_relaxed); }
    void lower_to(ChunkPlace place) {
        uint64_t seen = first_.load();
        while (place < seen && !first_.compare_exchange_weak(seen, place)) {
        }
    }
    bool any() const { return first_.load(std::memory_order_relaxed) != NONE; }

private:
    static constexpr uint64_t NONE = ~uint64_t{0};
    std::atomic<uint64_t> first_{NONE};
};

// Records `event` in the ledger and lowers the earliest place to it.
void record_event(Ledger& ledger, EarliestEvent& earliest, ChunkEvent event);

// Scans a chunk's rows, from `first_row` to the newline at `last_newline` of
// `bytes`, into a worker's stations (run/worker_stations.h).
using ScanChunkRows = std::function<ScannedRows(const unsigned char* bytes, uint64_t first_row, uint64_t last_newline)>;

// Scans the chunk's rows with `scan`. When one of them does not have the row
// form, the byte-at-a-time path finds the first malformed row, which goes
// into the ledger; so does a long row after them.
void take_chunk(const ScanChunkRows& scan, Ledger& ledger, EarliestEvent& earliest, const Chunk& chunk);

// The earliest event of all ledgers, and the rows of its input before its
// chunk: the malformed row's index among the rows read from that input is
// `rows_before` + event.rows_before.
struct FirstEvent {
    ChunkEvent event;
    uint64_t rows_before = 0;
};
std::optional<FirstEvent> first_event(const std::vector<Ledger>& ledgers);

// Rows scanned in all chunks of all ledgers.
uint64_t rows_scanned(const std::vector<Ledger>& ledgers);
