// The hash of a whole name, for the partitions (engine/partitions.h): every
// byte counts, so that names that share a long prefix, or the words a station
// table folds, still spread over the partitions and their slots.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/bytes.h"
#include "engine/target.h"

// Odd constants with no structure: the first 48 fractional hexadecimal digits
// of pi, in three words, the last two made odd.
constexpr uint64_t NAME_HASH_K0 = 0x243F6A8885A308D3ULL;
constexpr uint64_t NAME_HASH_K1 = 0x13198A2E03707345ULL;
constexpr uint64_t NAME_HASH_K2 = 0xA4093822299F31D1ULL;

namespace VELTRANO_TARGET {

// The 128-bit product of a and b, its halves added bitwise: every bit of
// both moves most bits of the result.
inline uint64_t fold_multiply(uint64_t a, uint64_t b) {
    __extension__ using Product = unsigned __int128;  // one widening multiplication on 64-bit targets
    const Product product = static_cast<Product>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// w with only its low n bytes kept (n <= 8).
inline uint64_t low_bytes(uint64_t w, uint64_t n) { return n >= 8 ? w : w & ((uint64_t{1} << (8 * n)) - 1); }

// The hash of the `len` bytes at `name`: 16 bytes at a time, each group's
// two words mixed with the hash so far by one folded multiplication, the
// last 0 to 15 bytes as a group whose bytes past the name are 0, and the
// length, so that trailing zero bytes count. With `Overread`, the last group
// is loaded whole (the 16 bytes past the name must be readable), else byte by
// byte; both give the same hash, in every instruction set's copy.
template <bool Overread>
inline uint64_t name_hash(const unsigned char* name, uint64_t len) {
    uint64_t h = len ^ NAME_HASH_K0;
    uint64_t o = 0;
    for (; o + 16 <= len; o += 16) {
        h = fold_multiply(load_le64(name + o) ^ NAME_HASH_K1 ^ h, load_le64(name + o + 8) ^ NAME_HASH_K2);
    }
    const uint64_t rest = len - o;  // 0 to 15
    uint64_t a, b;
    if constexpr (Overread) {
        a = low_bytes(load_le64(name + o), rest);
        b = rest > 8 ? low_bytes(load_le64(name + o + 8), rest - 8) : 0;
    } else {
        a = load_le_partial(name + o, std::min<uint64_t>(rest, 8));
        b = rest > 8 ? load_le_partial(name + o + 8, rest - 8) : 0;
    }
    h = fold_multiply(a ^ NAME_HASH_K1 ^ h, b ^ NAME_HASH_K2);
    return fold_multiply(h ^ NAME_HASH_K0, NAME_HASH_K1 ^ len);
}

}  // namespace VELTRANO_TARGET
