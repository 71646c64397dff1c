// The fast path: the body of one worker thread, which claims 2 MiB chunks of
// the input from a shared cursor and scans each with three row cursors in lock
// step into its own station table.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/bytes.h"
#include "engine/input.h"
#include "engine/station_table.h"

constexpr uint64_t CHUNK_BYTES = 0x200000;  // 2 MiB per claim

// How far past `fast_end` the fast path may read, whatever the bytes. Every
// row it scans starts before its cursor's end, which is at most fast_end - 1;
// from a row start p it loads 16 bytes, then (long names) whole words up to
// the one holding the separator, stopping after the first word at or past the
// cursor's end, and then 8 bytes after the separator. The furthest byte is at
// most fast_end + 29 (see locate_station). The coordinator keeps at least this
// many input bytes after fast_end.
constexpr uint64_t SCAN_OVERREAD_BYTES = 32;

// Returns the records of every station in the rows of the chunks this worker
// claimed. Claims CHUNK_BYTES at a time from chunk_cursor until a claim is at
// or beyond fast_end.
//
// Preconditions: fast_end is 0, or input.base[fast_end - 1] is a newline and
// fast_end + SCAN_OVERREAD_BYTES <= input.len.
std::vector<StationRecord> run_worker(const MappedInput& input, std::atomic<uint64_t>& chunk_cursor,
                                      uint64_t fast_end);

// Scans into `table` the rows that belong to the chunk claimed at `claim`
// (claim < fast_end): the rows after the first newline at or after claim (from
// offset 0 for claim 0) up to the first newline at or after
// claim + CHUNK_BYTES, capped at fast_end - 1.
void scan_chunk(StationTable& table, const MappedInput& input, uint64_t fast_end, uint64_t claim);

// Offset of the first newline at or after `from` (from < fast_end), capped at
// fast_end - 1. Reads nothing at or after fast_end.
uint64_t next_newline(const MappedInput& input, uint64_t from, uint64_t fast_end);

// The name step for names of 16 bytes or more, out of line; w0 and w1 are the
// row's first 16 bytes. Leaves cursor.pos on the separator.
[[gnu::noinline]] uint32_t locate_long_station(StationTable& table, RowCursor& cursor, uint64_t w0, uint64_t w1);

// Reads the name of the row at cursor.pos, finds or inserts its station, and
// leaves cursor.pos on the row's separator. Returns the slot index.
//
// In line: the name step of every row. The row's first 16 bytes settle names
// of up to 15 bytes (the separator is in one of the two words); the words are
// formed without a branch on which word holds it, since real station names
// fall on both sides of 8 bytes at random.
inline uint32_t locate_station(StationTable& table, RowCursor& cursor) {
    const unsigned char* base = cursor.input.base;
    const uint64_t p = cursor.pos;
    const uint64_t w0 = load_le64(base + p);
    const uint64_t w1 = load_le64(base + p + 8);
    const uint64_t t0 = byte_match_mask(w0, SEPARATOR_BYTES);
    const uint64_t t1 = byte_match_mask(w1, SEPARATOR_BYTES);
    if ((t0 | t1) == 0) [[unlikely]] {
        return locate_long_station(table, cursor, w0, w1);
    }
    const unsigned i0 = first_match_index(t0);  // 8 when the separator is in w1
    const unsigned i1 = first_match_index(t1);
    const uint64_t in_w1 = 0 - static_cast<uint64_t>(t0 == 0);  // all ones when it is
    const uint64_t word0 = w0 & NAME_MASKS[i0];
    const uint64_t word1 = w1 & NAME_MASKS[i1] & in_w1;
    const uint64_t len = i0 + (i1 & in_w1);
    cursor.pos = p + len;
    return probe_short(table, base + p, len, word0, word1, word0 ^ word1);
}
