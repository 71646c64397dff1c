// The hash of a whole name, keyed by the run's secret: the partitions
// (engine/partitions.h) pick a name's partition and its index slot by it, and
// a station table its walk (probe_step). Every byte counts, so that names
// that share a long prefix, or the words a station table's first slot is
// drawn from, still spread over the partitions and their slots.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/bytes.h"
#include "core/target.h"

// The secret of a run's hashes, drawn from the system's randomness when the
// run starts (random_name_key), or fixed by a test (fixed_name_key). An input
// cannot know it, so it cannot pick names that share a slot or a walk: the
// hashes of its names are as good as random to it, whatever bytes it holds.
// What a run reports never depends on it (reports are ordered by name).
struct NameKey {
    // A name's first slot in a station table (first_slot). The top bit of
    // slot[1] is always set: the second word of a name of at most 15 bytes
    // has a top byte of 0 or ';' (the separator of a name of 15), so the
    // name's second factor is never 0, and never a free slot's.
    uint64_t slot[2];
    uint64_t name[3];  // name_hash
};

// A key from the system's randomness, a new one for each call.
NameKey random_name_key();

// The key of `seed`, the same in every run: for tests, fuzzers and
// benchmarks, whose runs must repeat.
NameKey fixed_name_key(uint64_t seed);

namespace VELTRANO_TARGET {

// The 128-bit product of a and b, its halves added bitwise: every bit of
// both moves most bits of the result.
inline uint64_t fold_multiply(uint64_t a, uint64_t b) {
#if defined(__x86_64__)
    // The halves straight from the instruction's two registers: through a
    // 128-bit integer, GCC stores the product's low half to the stack and
    // loads it back, three more instructions on a row's path.
    uint64_t low, high;
#if defined(__BMI2__)
    __asm__("mulx %3, %0, %1" : "=r"(low), "=r"(high) : "d"(a), "rm"(b));
#else
    __asm__("mulq %3" : "=a"(low), "=d"(high) : "a"(a), "rm"(b) : "cc");
#endif
    return low ^ high;
#else
    __extension__ using Product = unsigned __int128;  // one widening multiplication on 64-bit targets
    const Product product = static_cast<Product>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
#endif
}

// w with only its low n bytes kept (n <= 8).
inline uint64_t low_bytes(uint64_t w, uint64_t n) { return n >= 8 ? w : w & ((uint64_t{1} << (8 * n)) - 1); }

// The hash of the `len` bytes at `name` under `key`: 16 bytes at a time,
// each group's two words, each with a key word, mixed with the hash so far by
// one folded multiplication, the last 0 to 15 bytes as a group whose bytes
// past the name are 0, and the length, so that trailing zero bytes count.
// Without the key, which words give which product is unknown: a group that
// would zero a factor, or cancel the hash so far, cannot be aimed at. With
// `Overread`, the last group is loaded whole (the 16 bytes past the name must
// be readable), else byte by byte; both give the same hash, in every
// instruction set's copy.
template <bool Overread>
inline uint64_t name_hash(const NameKey& key, const unsigned char* name, uint64_t len) {
    const uint64_t k0 = key.name[0], k1 = key.name[1], k2 = key.name[2];
    uint64_t h = len ^ k0;
    uint64_t o = 0;
    for (; o + 16 <= len; o += 16) {
        h = fold_multiply(load_le64(name + o) ^ k1 ^ h, load_le64(name + o + 8) ^ k2);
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
    h = fold_multiply(a ^ k1 ^ h, b ^ k2);
    return fold_multiply(h ^ k0, k1 ^ len);
}

}  // namespace VELTRANO_TARGET
