/*
 * Runs the command line around a caller's count and supplies the newline counting that the
 * caller's worker threads come back for, piece by piece. The vector width is chosen at run time,
 * so one binary serves processors with and without AVX2.
 */
#include "floor_common.h"

#include <fcntl.h>
#include <immintrin.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velfloor {

namespace {

// POPCNT with AVX2: without it the count of each 32-byte mask would be a
// library call, and the floor would measure that instead of the reading.
__attribute__((target("avx2,popcnt"))) uint64_t count_newlines_avx2(const unsigned char* p, uint64_t n) {
    const __m256i newline = _mm256_set1_epi8('\n');
    uint64_t count = 0;
    uint64_t i = 0;
    // Whole vectors only, so no load passes p + n: for n = 70 two loads take 64 bytes and the tail
    // loop the last 6.
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        // A matching byte gives one mask bit: newlines at bytes 1 and 3 make 0b1010, which counts
        // 2.
        count += static_cast<uint64_t>(__builtin_popcount(
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, newline)))));
    }
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

// SSE2 belongs to every x86-64 processor, so this needs no target attribute.
uint64_t count_newlines_sse2(const unsigned char* p, uint64_t n) {
    const __m128i newline = _mm_set1_epi8('\n');
    uint64_t count = 0;
    uint64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        count += static_cast<uint64_t>(
            __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, newline)))));
    }
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

}  // namespace

uint64_t count_newlines(const unsigned char* p, uint64_t n) {
    // Initialized once, even when several workers make the first call together.
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return avx2 ? count_newlines_avx2(p, n) : count_newlines_sse2(p, n);
}

int floor_main(int argc, char** argv, const char* name, const char* synopsis, const char* about,
               uint64_t (*count)(int fd)) {
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::printf("usage: %s %s\n\n%s\n", name, synopsis, about);
        return 0;
    }
    const char* path = argc > 1 ? argv[1] : "measurements.txt";
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", name, path, std::strerror(errno));
        return 1;
    }
    // The callback has no way to return a failure, so it must end the process itself.
    std::printf("%llu\n", static_cast<unsigned long long>(count(fd)));
    return 0;
}

}  // namespace velfloor
