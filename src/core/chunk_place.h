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

// A compressed input decoded in parts side by side (input/input_parts.h):
// each part's chunks have the indices part << PART_CHUNK_BITS | chunk, so
// that places still order its chunks as its bytes. A part's chunk holds at
// least a row's bound of fresh bytes every two chunks: 2^24 chunks are 16
// TiB of plain bytes a part.
constexpr unsigned PART_CHUNK_BITS = 24;
constexpr size_t PARTS_AT_MOST = size_t{1} << (CHUNK_INDEX_BITS - PART_CHUNK_BITS);
constexpr size_t part_of(ChunkPlace place) {
    return static_cast<size_t>((place & ((uint64_t{1} << CHUNK_INDEX_BITS) - 1)) >> PART_CHUNK_BITS);
}
