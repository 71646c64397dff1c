// What the two floors share: the piece a worker claims, the newline count,
// the workers and the program around them. The floors differ only in how a
// piece's bytes reach the count: veltrano-floor maps the file as veltrano
// does, veltrano-read-floor reads each piece into a buffer of its own.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace velfloor {

// 2 MiB: veltrano's chunk, and the size of a huge page, so that a piece of a
// 2 MiB-aligned buffer lies on one huge page.
inline constexpr uint64_t PIECE = 0x200000;

// The newlines in [p, p + n), with 32-byte vector compares where the
// processor has AVX2 and 16-byte ones otherwise.
uint64_t count_newlines(const unsigned char* p, uint64_t n);

// One worker per online processor, each with a counter of its own from
// make_counter(); the workers claim the pieces of [0, len) from a shared
// cursor, each counter(offset, n) returns the newlines of one piece, and the
// sum comes back.
template <typename MakeCounter>
uint64_t count_pieces(uint64_t len, MakeCounter make_counter) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned workers = online > 0 ? static_cast<unsigned>(online) : 2;
    std::atomic<uint64_t> cursor{0};
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            auto counter = make_counter();
            uint64_t count = 0;
            for (;;) {
                const uint64_t claim = cursor.fetch_add(PIECE, std::memory_order_relaxed);
                if (claim >= len) break;
                count += counter(claim, claim + PIECE <= len ? PIECE : len - claim);
            }
            total += count;
        });
    }
    for (auto& t : threads) t.join();
    return total.load();
}

// The program: "-h"/"--help" prints "usage: NAME SYNOPSIS" and `about`;
// otherwise opens FILE (argv[1], default measurements.txt) and prints
// count(fd), which counts the file's newlines and closes fd. An open failure
// is reported as "NAME: FILE: reason", status 1.
int floor_main(int argc, char** argv, const char* name, const char* synopsis, const char* about,
               uint64_t (*count)(int fd));

}  // namespace velfloor
