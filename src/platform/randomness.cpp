#include "platform/randomness.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "core/mix.h"

namespace {

// The bytes from what differs between runs, for a system without getrandom.
void fallback_bytes(unsigned char* bytes, size_t n) {
    timespec real{}, mono{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    uint64_t state = mix64(static_cast<uint64_t>(real.tv_sec) * 1000000000u + static_cast<uint64_t>(real.tv_nsec));
    state = mix64(state ^ (static_cast<uint64_t>(mono.tv_sec) * 1000000000u + static_cast<uint64_t>(mono.tv_nsec)));
    state = mix64(state ^ static_cast<uint64_t>(::getpid()));
    state = mix64(state ^ reinterpret_cast<uintptr_t>(&state) ^ reinterpret_cast<uintptr_t>(&fallback_bytes));
    for (size_t o = 0; o < n; o += 8) {
        state = mix64(state + GOLDEN_GAMMA);  // a Weyl sequence
        std::memcpy(bytes + o, &state, n - o < 8 ? n - o : 8);
    }
}

}  // namespace

void system_random_bytes(void* bytes, size_t n) {
    auto* const out = static_cast<unsigned char*>(bytes);
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::getrandom(out + done, n - done, GRND_NONBLOCK);
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            // ENOSYS, EAGAIN before the system's pool is ready, EPERM under
            // a filter: the bytes from elsewhere.
            fallback_bytes(out + done, n - done);
            return;
        }
    }
}
