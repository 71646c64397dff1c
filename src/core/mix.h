// Mixing 64-bit words, for what needs words that look unrelated: the run's
// key from the system's randomness, fixed keys from a seed, the generator's
// random streams.
#pragma once

#include <cstdint>

// 2^64 divided by the golden ratio, rounded to odd: a Weyl sequence with this
// step visits every 64-bit value once before it repeats.
constexpr uint64_t GOLDEN_GAMMA = 0x9E3779B97F4A7C15ULL;

// A bijective 64-bit finaliser (xor-shift, multiply, twice): every input bit
// affects every output bit, so that inputs that differ little (consecutive
// counters, two clock readings, two seeds) give unrelated words. The
// constants are the widely used ones found by search for good avalanche.
constexpr uint64_t mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}
