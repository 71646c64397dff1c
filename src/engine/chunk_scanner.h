// The fast path: the rows of one chunk of the input, scanned with a few row
// cursors side by side into a station table, with loads that run past the
// rows' ends.
#pragma once

#include <bit>
#include <cstdint>

#include "engine/bytes.h"
#include "engine/station_table.h"

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSSE3__)
#include <tmmintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

// Workers claim the input 2 MiB at a time: large enough that a claim, a read
// and the split into cursors cost nothing beside the rows, small enough that
// the buffer a chunk is read into stays near the core that scans it, and that
// two workers share the end of a file evenly. It is also the size of a huge
// page, in which both the buffer and a freshly read file sit best.
constexpr uint64_t CHUNK_BYTES = 0x200000;

// The bytes a row step looks at in one go from a row's first byte: its marks
// (separators and newlines) come from one load of this many bytes, the widest
// vector there is.
#if defined(__AVX512BW__)
constexpr unsigned ROW_WINDOW = 64;
#else
constexpr unsigned ROW_WINDOW = 32;
#endif

// How many bytes before a chunk's first row the fast path may read, whatever
// the bytes, and with no effect on what it finds: a row's field is read from
// the 8 bytes that end with the first mark after its separator, which lies at
// least one byte past the row's first byte, so the reads begin at most 6
// bytes before it. Whoever hands it a chunk guarantees that they are readable
// (a buffer keeps them before its data; a mapping serves the rows at the
// start of a file from a buffer).
constexpr uint64_t SCAN_UNDERREAD_BYTES = 6;

// How many bytes past the newline that ends a chunk's last row the fast path
// may read, whatever the bytes: whoever hands it a chunk guarantees that they
// are readable (a reused buffer keeps them as padding after its data). Every
// row step starts at or before that newline and loads 64 bytes from the
// row's first byte (one window of 64, or two of 32), and a longer row goes on
// 64 bytes at a time only while they start at or before the newline; the 8
// bytes of a field end at a mark among them. So the furthest byte is at most
// 63 past it.
constexpr uint64_t SCAN_OVERREAD_BYTES = 64;
static_assert(SCAN_OVERREAD_BYTES >= 64 && 64 % ROW_WINDOW == 0);

// What a chunk's scan saw: how many rows, and whether every one had the
// accepted form. When not, the table holds the readings of malformed rows
// too, and the run is over: the byte-at-a-time path finds the first one.
struct ScannedRows {
    uint64_t rows;
    bool well_formed;
};

// Scans into `table` the rows from offset s up to and including the newline
// at offset e, in a few cursors: the rows of one chunk, whole. With
// `carriage_returns`, a row may end with a carriage return before its
// newline; without, such a row is malformed.
//
// Preconditions: s <= e, base[e] is a newline (it ends the last row), the
// SCAN_UNDERREAD_BYTES bytes before s and the SCAN_OVERREAD_BYTES bytes
// after e are readable. Whatever the bytes, the scan ends and reads nothing
// else. A full table throws TableFull.
ScannedRows scan_rows(StationTable& table, const unsigned char* base, uint64_t s, uint64_t e, bool carriage_returns);

// Offset of the first newline at or after `from`, capped at `last`, which
// holds a newline (from <= last). Reads nothing after `last`.
uint64_t next_newline(const unsigned char* base, uint64_t from, uint64_t last);

// The marks of the ROW_WINDOW bytes at p: bit k is set when byte k is ';' or
// a newline, the bytes that end a name and a row. One byte at a time: the
// reference form of row_marks.
inline uint64_t row_marks_reference(const unsigned char* p) {
    uint64_t marks = 0;
    for (unsigned k = 0; k < ROW_WINDOW; ++k) marks |= uint64_t{p[k] == ';' || p[k] == '\n'} << k;
    return marks;
}

// The table that row_marks looks each byte up in by its low four bits, once
// per 16 bytes of a vector: entry 0xA is '\n', entry 0xB is ';', and every
// other entry i is i ^ 1, which no byte indexing it equals; a byte with its
// top bit set looks up 0, which it is not. So a byte equals its entry exactly
// when it is ';' or a newline: one shuffle and one compare.
alignas(64) inline constexpr unsigned char ROW_END_LOOKUP[64] = {
    1, 0, 3, 2, 5, 4, 7, 6, 9, 8, '\n', ';', 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, '\n', ';', 13, 12, 15, 14,
    1, 0, 3, 2, 5, 4, 7, 6, 9, 8, '\n', ';', 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, '\n', ';', 13, 12, 15, 14,
};

// The same with the widest vectors there are.
inline uint64_t row_marks(const unsigned char* p) {
#if defined(__AVX512BW__)
    const __m512i ends = _mm512_load_si512(ROW_END_LOOKUP);
    const __m512i w = _mm512_loadu_si512(p);
    return _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(ends, w), w);
#elif defined(__AVX2__)
    const __m256i ends = _mm256_load_si256(reinterpret_cast<const __m256i*>(ROW_END_LOOKUP));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(ends, w), w)));
#elif defined(__SSE2__)
    // Two halves of 16 bytes.
    uint64_t marks = 0;
    for (unsigned half = 0; half < 2; ++half) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * half));
#if defined(__SSSE3__)
        const __m128i ends = _mm_load_si128(reinterpret_cast<const __m128i*>(ROW_END_LOOKUP));
        const __m128i m = _mm_cmpeq_epi8(_mm_shuffle_epi8(ends, w), w);
#else
        const __m128i m = _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8(';')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\n')));
#endif
        marks |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(m))} << (16 * half);
    }
    return marks;
#else
    return row_marks_reference(p);
#endif
}

// Finds or inserts the station of the name of `len` bytes at `name`, as the
// fast path does: in line for names of up to 15 bytes, from the first 16
// bytes and the length for longer ones. Reads 16 bytes from `name`.
StationSlot* locate_name(StationTable& table, const unsigned char* name, uint64_t len);
