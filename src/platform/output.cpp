#include "platform/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptors.h"

int write_all(int fd, const char* data, size_t size) {
    iovec whole{const_cast<char*>(data), size};
    return write_all(fd, &whole, 1);
}

int write_all(int fd, iovec* pieces, int count) {
    size_t taken = 0;  // by the last write, from `pieces` on
    for (;;) {
        // Past the buffers taken whole (and empty ones: none is written on
        // its own), then into the first one taken in part.
        while (count > 0 && taken >= pieces->iov_len) {
            taken -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count <= 0) return 0;
        pieces->iov_base = static_cast<char*>(pieces->iov_base) + taken;
        pieces->iov_len -= taken;
        const ssize_t n = ::writev(fd, pieces, count);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor that does not block (as another process may
            // have left standard output), full for now: wait for room.
            if (const int err = wait_ready(fd, POLLOUT); err != 0) return err;
        } else if (n < 0 && errno != EINTR) {
            return errno;
        }
        taken = n < 0 ? 0 : static_cast<size_t>(n);
    }
}

void print_to_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text.data(), text.size()); }
