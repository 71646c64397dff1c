// A chunk's place in the run: its input's index in the upper bits, its own
// index in that input in the lower ones. Places order chunks as the inputs
// are named and read, so "earliest" never depends on which worker got what.
#pragma once

#include <cstddef>
#include <cstdint>

using ChunkPlace = uint64_t;
constexpr unsigned CHUNK_INDEX_BITS = 40;  // 2^40 chunks of 2 MiB: 2 EiB an input
constexpr ChunkPlace chunk_place(size_t input, uint64_t index) {
    return static_cast<uint64_t>(input) << CHUNK_INDEX_BITS | index;
}
constexpr size_t input_of(ChunkPlace place) { return static_cast<size_t>(place >> CHUNK_INDEX_BITS); }
