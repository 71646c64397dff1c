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

#include "core/chunk_place.h"
#include "core/error.h"
#include "engine/row_parser.h"
#include "engine/chunk_scanner.h"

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

// The first bytes of a malformed row that its message shows.
constexpr uint64_t ROW_TEXT_BYTES = 60;

// What one worker (or the thread that reads a stream) keeps of its chunks.
struct Ledger {
    std::vector<std::pair<ChunkPlace, uint64_t>> chunk_rows;  // place, rows
    // The earliest error it met in a chunk: a malformed row, a failed or
    // short read.
    std::optional<Error> event;

    void record(Error e) {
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
void record_event(Ledger& ledger, EarliestEvent& earliest, Error event);

// Scans a chunk's rows, from `first_row` to the newline at `last_newline` of
// `bytes`, into a worker's stations (run/worker_stations.h).
using ScanChunkRows = std::function<ScannedRows(const unsigned char* bytes, uint64_t first_row, uint64_t last_newline)>;

// Scans the chunk's rows with `scan`. When one of them does not have the row
// form, the byte-at-a-time path finds the first malformed row, which goes
// into the ledger; so does a long row after them.
void take_chunk(const ScanChunkRows& scan, Ledger& ledger, EarliestEvent& earliest, const Chunk& chunk);

// The earliest event of all ledgers, and the rows of its input before its
// chunk: the malformed row's index among the rows read from that input is
// `rows_before` + event.row_index.
struct FirstEvent {
    Error event;
    uint64_t rows_before = 0;
};
std::optional<FirstEvent> first_event(const std::vector<Ledger>& ledgers);

// Where the parts of each input decoded in parts side by side start in its
// plain bytes, by input and part: the offsets of a part's chunks count from
// its start. Empty for an input read whole.
using PartStarts = std::vector<std::vector<uint64_t>>;

// What to add to the offset of a chunk at `place` for its input's.
uint64_t part_start(const PartStarts& starts, ChunkPlace place);

// Rows scanned in all chunks of all ledgers.
uint64_t rows_scanned(const std::vector<Ledger>& ledgers);
