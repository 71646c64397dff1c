// Word-at-a-time helpers shared by the chunk scanner, the temperature decoder
// and the station table.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The one unaligned little-endian 64-bit load of the engine: byte k of the
// result (k = 0 at the lowest address) occupies bits 8k to 8k + 7. memcpy of
// a constant 8 bytes compiles to a single unaligned load on every target we
// build for.
inline uint64_t load_le64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    return v;
}

// Little-endian value of the n bytes at p (n at most 8), absent high bytes
// zero. Reads exactly n bytes, so it may run up to the last byte of the input.
inline uint64_t load_le_partial(const unsigned char* p, size_t n) {
    uint64_t v = 0;
    for (size_t k = 0; k < n; ++k) {
        v |= static_cast<uint64_t>(p[k]) << (8 * k);
    }
    return v;
}

// A byte value repeated in all eight bytes of a word.
constexpr uint64_t repeat_byte(unsigned char b) { return 0x0101010101010101ULL * b; }

constexpr uint64_t NEWLINE_BYTES = repeat_byte('\n');    // 0x0A0A0A0A0A0A0A0A
constexpr uint64_t SEPARATOR_BYTES = repeat_byte(';');   // 0x3B3B3B3B3B3B3B3B
// Adding it subtracts 0x0101010101010101 modulo 2^64 (its two's complement).
constexpr uint64_t MINUS_ONE_PER_BYTE = 0xFEFEFEFEFEFEFEFFULL;
constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;
static_assert(MINUS_ONE_PER_BYTE == 0 - 0x0101010101010101ULL);

// Match mask of the byte value repeated in `pattern` (a value below 0x80) in
// the word w: 0 when no byte of w equals it, otherwise the lowest set bit is
// bit 8k + 7 for the first matching byte k. A byte equal to the pattern turns
// to 0 under the XOR and borrows on the subtraction, which sets its top bit;
// NOT w keeps only bytes below 0x80, so bytes 0x80 to 0xFF never match. Bits
// above the first match may be set spuriously by the borrow; callers use the
// lowest set bit only.
constexpr uint64_t byte_match_mask(uint64_t w, uint64_t pattern) {
    return ((w ^ pattern) + MINUS_ONE_PER_BYTE) & ~w & HIGH_BITS;
}

// Index (0 to 7) of the first matching byte of a non-zero match mask, or 8
// when the mask is 0.
constexpr unsigned first_match_index(uint64_t mask) {
    return static_cast<unsigned>(std::countr_zero(mask)) >> 3;
}
