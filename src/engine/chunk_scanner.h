// The fast path: the rows of one chunk of the input, scanned into a station
// table from the marks (separators and newlines) of its 64-byte blocks, with
// loads that run past the rows' ends.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "core/target.h"
#include "engine/outbox.h"
#include "engine/station_table.h"

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSSE3__)
#include <tmmintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

// Workers claim the input 2 MiB at a time: large enough that a claim and a
// read cost nothing beside the rows, small enough that the buffer a chunk is
// read into stays near the core that scans it, and that two workers share the
// end of a file evenly. It equals a huge page (HUGE_PAGE_BYTES), in which
// both the buffer and a freshly read file sit best, but is a notion of its
// own: the claim could change size without the page changing.
constexpr uint64_t CHUNK_BYTES = 0x200000;

// The blocks whose marks the scan takes in one go: 64 bytes, aligned, one
// bit each in a 64-bit word.
constexpr unsigned BLOCK_BYTES = 64;

// How many bytes before a chunk's first row the fast path may read, whatever
// the bytes, and with no effect on what it finds: the marks come from whole
// aligned blocks, the first of which begins up to 63 bytes before the row
// (the marks before the row are dropped). Whoever hands it a chunk guarantees
// that they are readable (a buffer keeps them before its data; a mapping
// serves the rows at the start of a file from a buffer). A row's field is
// read from the 8 bytes that end with the first mark after its separator,
// which lies at least one byte past the row's first byte: within them.
constexpr uint64_t SCAN_UNDERREAD_BYTES = BLOCK_BYTES - 1;

// How many bytes past the newline that ends a chunk's last row the fast path
// may read, whatever the bytes: whoever hands it a chunk guarantees that they
// are readable (a reused buffer keeps them as padding after its data). The
// scan looks at no block after the one that holds that newline, which ends
// at most 63 bytes past it; a row's name words (16 bytes from its first byte)
// start at or before the newline, so they end within 15 bytes past it.
constexpr uint64_t SCAN_OVERREAD_BYTES = BLOCK_BYTES - 1;

// What a chunk's scan saw: whether every row had the accepted form, and then
// how many rows there were. When not, the scan stopped at the first row it
// could not read (its station may be in the table, with no reading), `rows`
// means nothing, and the run is over: the byte-at-a-time path names the
// row.
struct ScannedRows {
    uint64_t rows;
    bool well_formed;
};

// Scans into `table` the rows from offset s up to and including the newline
// at offset e: the rows of one chunk, whole. A row may end with a carriage
// return before its newline.
//
// Preconditions: s <= e, base[e] is a newline (it ends the last row), the
// SCAN_UNDERREAD_BYTES bytes before s and the SCAN_OVERREAD_BYTES bytes
// after e are readable. Whatever the bytes, the scan ends, at the latest at
// the first row it cannot read, and reads nothing else.
ScannedRows scan_rows(StationTable& table, const unsigned char* base, uint64_t s, uint64_t e);

// The same rows, as a worker takes them (run/worker_stations.h): into
// `table` until it holds `table_limit` stations, and from the row after the
// one that brought the last, each row written with its reading to the outbox
// of its name's partition (one of PARTITIONS, picked by the name's name_hash
// under `forward.key`), as every row is when `table` is null. What the scan
// reads, and what it says of the rows, are scan_rows'.
ScannedRows scan_worker_rows(StationTable* table, Forwarding forward, uint64_t table_limit, const unsigned char* base,
                             uint64_t s, uint64_t e);

// The table that block_marks looks each byte up in by its low four bits, once
// per 16 bytes of a vector: entry 0xA is '\n', entry 0xB is ';', and every
// other entry i is i ^ 1, which no byte indexing it equals; a byte with its
// top bit set looks up 0, which it is not. So a byte equals its entry exactly
// when it is ';' or a newline: one shuffle and one compare.
alignas(64) inline constexpr unsigned char MARK_LOOKUP[64] = {
    1, 0, 3, 2, 5, 4, 7, 6, 9, 8, '\n', ';', 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, '\n', ';', 13, 12, 15, 14,
    1, 0, 3, 2, 5, 4, 7, 6, 9, 8, '\n', ';', 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, '\n', ';', 13, 12, 15, 14,
};

namespace VELTRANO_TARGET {

// A block's marks: bit k set when byte k of the BLOCK_BYTES bytes at p is ';'
// or a newline, the bytes that end a name and a row. One byte at a time: the
// reference form of block_marks.
inline uint64_t block_marks_reference(const unsigned char* p) {
    uint64_t marks = 0;
    for (unsigned k = 0; k < BLOCK_BYTES; ++k) marks |= uint64_t{p[k] == ';' || p[k] == '\n'} << k;
    return marks;
}

// The same with the widest vectors there are.
inline uint64_t block_marks(const unsigned char* p) {
#if defined(__AVX512BW__)
    const __m512i w = _mm512_loadu_si512(p);
    return _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(_mm512_load_si512(MARK_LOOKUP), w), w);
#elif defined(__AVX2__)
    const __m256i ends = _mm256_load_si256(reinterpret_cast<const __m256i*>(MARK_LOOKUP));
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const auto lo_marks = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(ends, lo), lo)));
    const auto hi_marks = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(ends, hi), hi)));
    return lo_marks | uint64_t{hi_marks} << 32;
#elif defined(__SSE2__)
    // Four quarters of 16 bytes.
    uint64_t marks = 0;
    for (unsigned quarter = 0; quarter < 4; ++quarter) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * quarter));
#if defined(__SSSE3__)
        const __m128i ends = _mm_load_si128(reinterpret_cast<const __m128i*>(MARK_LOOKUP));
        const __m128i m = _mm_cmpeq_epi8(_mm_shuffle_epi8(ends, w), w);
#else
        const __m128i m = _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8(';')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\n')));
#endif
        marks |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(m))} << (16 * quarter);
    }
    return marks;
#else
    return block_marks_reference(p);
#endif
}

// The scan of scan_worker_rows (and scan_rows), as this instruction set
// compiles it.
ScannedRows scan_chunk_rows(StationTable* table, Forwarding forward, uint64_t table_limit, const unsigned char* base,
                            uint64_t s, uint64_t e);

}  // namespace VELTRANO_TARGET

// The scanners built into the program, one per instruction set: a portable
// build on x86-64 carries the baseline one (SSE2), one for AVX2 with BMI2
// (x86-64-v3), the same without the parallel bit extract for the processors
// that run it slowly, and one for AVX-512 (x86-64-v4); a build for this
// machine's processor carries its own alone. The program runs the first that
// the processor supports, in this order: the last entry is the one every
// processor runs.
struct ScanKernel {
    const char* name;
    bool (*supported)();
    ScannedRows (*scan)(StationTable*, Forwarding, uint64_t, const unsigned char*, uint64_t, uint64_t);
};
// The kernels built in, widest first.
const ScanKernel* scan_kernels(size_t& count);
// The kernel that scan_rows and scan_worker_rows run.
const ScanKernel& current_scan_kernel();
// Makes them run the kernel named `name`, when this processor supports it
// (else false, and nothing changes): for tests, which hold every kernel to
// the same results.
bool use_scan_kernel(const char* name);
