#include "platform/descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>

int wait_ready(int fd, short events, const std::atomic<bool>* cancel) {
    for (;;) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return ECANCELED;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, cancel != nullptr ? CANCEL_POLL_MS : -1);
        if (n < 0 && errno != EINTR) return errno;
        if (n > 0) return 0;
    }
}

size_t free_descriptors(size_t enough) {
    rlimit limit{};
    const uint64_t below = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? static_cast<uint64_t>(limit.rlim_cur)
                               : UINT64_MAX;
    // An open takes the lowest free number, and fails once that is at the
    // limit: the free numbers below it are the opens that succeed. Looked at
    // from 0 up, so the cost is the descriptors in use, and `enough`.
    size_t free = 0;
    for (uint64_t fd = 0; fd < below && fd <= INT32_MAX && free < enough; ++fd) {
        if (::fcntl(static_cast<int>(fd), F_GETFD) == -1 && errno == EBADF) ++free;
    }
    return free;
}
