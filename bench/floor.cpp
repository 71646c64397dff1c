// The floor: the least any tool can do with the input. Maps the file the way
// veltrano does and touches every byte once, with one thread per online
// processor claiming 2 MiB chunks from a shared cursor, counting newlines
// with 32-byte vector compares. Prints the count.
//
//   veltrano-floor [FILE]   (default measurements.txt)

#include <fcntl.h>
#include <immintrin.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "main/input_file.h"

namespace {

constexpr uint64_t CHUNK = 0x200000;

// POPCNT with AVX2: without it the count of each 32-byte mask would be a
// library call, and the floor would measure that instead of the reading.
__attribute__((target("avx2,popcnt"))) uint64_t count_newlines_avx2(const unsigned char* p, uint64_t n) {
    const __m256i newline = _mm256_set1_epi8('\n');
    uint64_t count = 0;
    uint64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        count += static_cast<uint64_t>(__builtin_popcount(
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, newline)))));
    }
    for (; i < n; ++i) count += p[i] == '\n';
    return count;
}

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

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::puts("usage: veltrano-floor [FILE]\n\nMaps FILE (default measurements.txt) like veltrano and counts its\n"
                  "newlines with one thread per online processor: the time no tool can beat.");
        return 0;
    }
    const char* path = argc > 1 ? argv[1] : "measurements.txt";
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "veltrano-floor: %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    // veltrano's own mapping, advice included.
    const MappedInput input = map_input(fd);
    const unsigned char* const base = input.base;
    const uint64_t len = input.len;
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");

    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned workers = online > 0 ? static_cast<unsigned>(online) : 2;
    std::atomic<uint64_t> cursor{0};
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            uint64_t count = 0;
            for (;;) {
                const uint64_t claim = cursor.fetch_add(CHUNK, std::memory_order_relaxed);
                if (claim >= len) break;
                const uint64_t n = claim + CHUNK <= len ? CHUNK : len - claim;
                count += avx2 ? count_newlines_avx2(base + claim, n) : count_newlines_sse2(base + claim, n);
            }
            total += count;
        });
    }
    for (auto& t : threads) t.join();
    std::printf("%llu\n", static_cast<unsigned long long>(total.load()));
    release_input(input, fd);
    return 0;
}
