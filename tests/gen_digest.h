// A digest for the generator's tests, to pin files and station sets too
// large to keep in the source.
#pragma once

#include <cstdint>
#include <string_view>

constexpr uint64_t FNV1A_64_START = 0xcbf29ce484222325;

// FNV-1a, 64 bits, continued from `hash`: the digest of several pieces in
// turn is that of their bytes end to end.
inline uint64_t fnv1a_64(std::string_view bytes, uint64_t hash = FNV1A_64_START) {
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
    return hash;
}
