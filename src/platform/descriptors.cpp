#include "platform/descriptors.h"

#include <poll.h>

#include <cerrno>

int wait_ready(int fd, short events, const std::atomic<bool>* cancel) {
    for (;;) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return ECANCELED;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, cancel != nullptr ? CANCEL_POLL_MS : -1);
        if (n < 0 && errno != EINTR) return errno;
        if (n > 0) return 0;
    }
}
