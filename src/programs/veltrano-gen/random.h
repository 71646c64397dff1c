// The generator's random numbers. Each block of rows draws from its own
// stream, whose start depends only on the seed and the block's index: any
// thread can produce any block, and the file comes out the same whatever the
// number of threads.
#pragma once

#include <cstdint>

#include "core/mix.h"


// A counter-based stream: a Weyl sequence passed through mix64. Two muls per
// number and no table, so it costs a few cycles per row.
struct RandomStream {
    uint64_t state;

    uint64_t next() {
        state += GOLDEN_GAMMA;
        return mix64(state);
    }
    // Moves on as `n` calls of next() would.
    void skip(uint64_t n) { state += n * GOLDEN_GAMMA; }
};

// The stream of one block: the seed and the index each go through mix64
// before they meet, so neighbouring seeds or blocks start far apart.
constexpr RandomStream block_stream(uint64_t seed, uint64_t block) {
    return RandomStream{mix64(mix64(seed) ^ mix64(block + GOLDEN_GAMMA))};
}

// A number in [0, n) from 32 random bits, by the multiply-shift mapping: the
// unevenness is at most n / 2^32 relative, far below sampling noise.
constexpr uint32_t below(uint32_t random_bits, uint32_t n) {
    return static_cast<uint32_t>((static_cast<uint64_t>(random_bits) * n) >> 32);
}
