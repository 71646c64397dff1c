// The word loads shared by the chunk scanner and the station table.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/target.h"

namespace VELTRANO_TARGET {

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

// The 8 bytes at p as a big-endian number: byte p is the top byte. One load
// where the processor has a byte-swapping load.
inline uint64_t load_be64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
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

}  // namespace VELTRANO_TARGET
