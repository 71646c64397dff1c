// The fast path: the rows of one chunk of the input, scanned with three row
// cursors in lock step into a station table, with word loads that run past
// the rows' ends.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#if defined(__SSSE3__)
#include <tmmintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/bytes.h"
#include "engine/input.h"
#include "engine/station_table.h"

// Workers claim the input 2 MiB at a time: large enough that a claim, a read
// and the split into cursors cost nothing beside the rows, small enough that
// the buffer a chunk is read into stays near the core that scans it, and that
// two workers share the end of a file evenly. It is also the size of a huge
// page, in which both the buffer and a freshly read file sit best.
constexpr uint64_t CHUNK_BYTES = 0x200000;

// How many bytes past the newline that ends a chunk's last row the fast path
// may read, whatever the bytes: whoever hands it a chunk guarantees that they
// are readable (a reused buffer keeps them as padding after its data). From a
// row start p it loads 16 bytes; for a longer name, 16-byte windows until the
// one holding the separator, none starting more than 15 bytes past the
// cursor's end (see locate_long_station), so the separator lies at most 30
// past it; then the 8 bytes after the separator, and where rows may end with
// a carriage return the byte before the decoder's next offset, which is at
// most 12 past the separator. So the furthest byte is 41 past the cursor's
// end, the chunk's last newline.
constexpr uint64_t SCAN_OVERREAD_BYTES = 48;

// What a chunk's scan saw: how many rows, and whether every one had the
// accepted form. When not, the table holds the readings of malformed rows
// too, and the run is over: the byte-at-a-time path finds the first one.
struct ScannedRows {
    uint64_t rows;
    bool well_formed;
};

// Scans into `table` the rows from offset s up to and including the newline
// at offset e, in three cursors: the rows of one chunk, whole. With
// `carriage_returns`, a row may end with a carriage return before its
// newline; without, such a row is malformed.
//
// Preconditions: s <= e, base[e] is a newline (it ends the last row), and the
// SCAN_OVERREAD_BYTES bytes after it are readable. Whatever the bytes, the
// scan ends and reads nothing else. A full table throws TableFull.
ScannedRows scan_rows(StationTable& table, const unsigned char* base, uint64_t s, uint64_t e, bool carriage_returns);

// Offset of the first newline at or after `from`, capped at `last`, which
// holds a newline (from <= last). Reads nothing after `last`.
uint64_t next_newline(const unsigned char* base, uint64_t from, uint64_t last);

// Where a row's name step leaves it: the station's slot and the offset of the
// row's separator.
struct LocatedSlot {
    StationSlot* slot;
    uint64_t sep;
};

// The name step for names of 16 bytes or more, out of line. w0 and w1 are the
// row's first 16 bytes; the separator search stops after the first 16-byte
// window that starts at or past `end`.
[[gnu::noinline]] LocatedSlot locate_long_station(StationTable& table, const unsigned char* base, uint64_t p,
                                                     uint64_t end, uint64_t w0, uint64_t w1);

// Masks that cut a row's first two words down to the name words of a name of
// `len` bytes (0 to 15), taken from NAME_MASKS: word0 keeps the low len + 1
// bytes (all 8 from len 7 on); word1 is 0 below len 8, else keeps its low
// len - 7 bytes.
struct ShortNameMasks {
    uint64_t word0[16];
    uint64_t word1[16];
};
constexpr ShortNameMasks SHORT_NAME_MASKS = [] {
    ShortNameMasks m{};
    for (unsigned len = 0; len < 16; ++len) {
        m.word0[len] = NAME_MASKS[len < 8 ? len : 8];
        m.word1[len] = len < 8 ? 0 : NAME_MASKS[len - 8];
    }
    return m;
}();

// Where a name ends among a row's first 16 bytes: its separator, or a
// newline when the row has none before its line end (the name then ends
// there, and the field read after it is malformed). Bit k of the result is
// set for the first such byte at k (0 to 15), and possibly for later bytes; 0
// means the name has 16 bytes or more. Each 8-byte word is searched on its
// own (no borrow passes from one word to the other). Plain 64-bit arithmetic,
// the reference form of the search.
inline unsigned separator_bits_swar(const unsigned char* row) {
    const uint64_t w0 = load_le64(row);
    const uint64_t w1 = load_le64(row + 8);
    const uint64_t t0 = byte_match_mask(w0, SEPARATOR_BYTES) | byte_match_mask(w0, NEWLINE_BYTES);
    const uint64_t t1 = byte_match_mask(w1, SEPARATOR_BYTES) | byte_match_mask(w1, NEWLINE_BYTES);
    if (t0 != 0) return 1u << first_match_index(t0);
    if (t1 != 0) return 1u << (8 + first_match_index(t1));
    return 0;
}

#if defined(__SSSE3__)
// The same with all 16 bytes in one register, each looked up by its low four
// bits in a table of 16 bytes: entry 0xA is '\n' and entry 0xB is ';', and
// every other entry differs from every byte that indexes it (entry i is i ^ 1,
// whose low bits are not i); a byte with its top bit set looks up 0, which it
// is not. So a byte equals its entry exactly when it is ';' or a newline.
inline unsigned separator_bits_sse2(const unsigned char* row) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i ends = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, '\n', ';', 13, 12, 15, 14);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_shuffle_epi8(ends, w), w)));
}
#elif defined(__SSE2__)
// The same with all 16 bytes in one register, compared byte by byte.
inline unsigned separator_bits_sse2(const unsigned char* row) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8(';')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\n')));
    return static_cast<unsigned>(_mm_movemask_epi8(ends));
}
#endif

inline unsigned separator_bits(const unsigned char* row) {
#if defined(__SSE2__)
    return separator_bits_sse2(row);
#else
    return separator_bits_swar(row);
#endif
}

// The name step of the row that starts at p, before `end`: finds or inserts
// the station of its name and returns its slot and the separator's offset.
// `slots` is table.slots, held by the caller so that it stays in a register.
//
// In line in the scanner's row loop. The row's first 16 bytes settle names of
// up to 15 bytes: the lowest separator bit is the name's length, and the words
// are cut from the row's words without a branch on which word holds the
// separator (real station names fall on both sides of 8 bytes at random).
inline LocatedSlot locate_row(StationTable& table, StationSlot* slots, const unsigned char* base, uint64_t p,
                              uint64_t end) {
    const unsigned char* row = base + p;
    const unsigned bits = separator_bits(row);
    const uint64_t w0 = load_le64(row);
    const uint64_t w1 = load_le64(row + 8);
    if (bits == 0) [[unlikely]] {
        return locate_long_station(table, base, p, end, w0, w1);
    }
    const auto len = static_cast<uint64_t>(std::countr_zero(bits));
    const uint64_t word0 = w0 & SHORT_NAME_MASKS.word0[len];
    const uint64_t word1 = w1 & SHORT_NAME_MASKS.word1[len];
    return {probe_short(table, slots, row, len, word0, word1, word0 ^ word1), p + len};
}

// Reads the name of the row at cursor.pos, finds or inserts its station, and
// leaves cursor.pos on the row's separator. Returns the slot index.
inline uint32_t locate_station(StationTable& table, RowCursor& cursor) {
    const LocatedSlot located = locate_row(table, table.slots, cursor.input.base, cursor.pos, cursor.end);
    cursor.pos = located.sep;
    return static_cast<uint32_t>(located.slot - table.slots);
}
