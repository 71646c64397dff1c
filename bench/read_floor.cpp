// The read floor: the least a tool that reads the input with system calls
// can do with it. One thread per online processor claims 2 MiB pieces from a
// shared cursor, preads each into one reused 2 MiB-aligned buffer of its own
// (on a huge page where the kernel offers one) and counts its newlines with
// the mapped floor's count. Prints the count.
//
// Unlike a mapping, a read costs about the same whether the page cache holds
// the file in 4 KiB or in 2 MiB folios: the kernel copies out of its own
// mapping of memory into a buffer that stays mapped, so no 4 KiB page of the
// file is ever mapped into the process, and no TLB miss is paid per page.
//
//   veltrano-read-floor [FILE]   (default measurements.txt)

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "floor_common.h"

namespace {

[[noreturn]] void fail(const char* what, const char* reason) {
    std::fprintf(stderr, "veltrano-read-floor: %s: %s\n", what, reason);
    std::_Exit(1);
}

// One worker's buffer and the pieces it reads into it.
class PieceReader {
public:
    explicit PieceReader(int fd)
        : fd_(fd), buffer_(static_cast<unsigned char*>(std::aligned_alloc(velfloor::PIECE, velfloor::PIECE))) {
        if (!buffer_) fail("buffer", std::strerror(ENOMEM));
        // Advice only: where transparent huge pages are off, 4 KiB pages serve.
        madvise(buffer_.get(), velfloor::PIECE, MADV_HUGEPAGE);
    }

    uint64_t operator()(uint64_t offset, uint64_t n) {
        uint64_t done = 0;
        while (done < n) {
            const ssize_t got = pread(fd_, buffer_.get() + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0) {
                if (errno == EINTR) continue;
                fail("pread", std::strerror(errno));
            }
            if (got == 0) fail("pread", "the file ended early (it shrank while being read)");
            done += static_cast<uint64_t>(got);
        }
        return velfloor::count_newlines(buffer_.get(), n);
    }

private:
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    int fd_;
    std::unique_ptr<unsigned char, Free> buffer_;
};

uint64_t count_read(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) fail("fstat", std::strerror(errno));
    const uint64_t count =
        velfloor::count_pieces(static_cast<uint64_t>(st.st_size), [fd] { return PieceReader(fd); });
    close(fd);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    return velfloor::floor_main(argc, argv, "veltrano-read-floor", "[FILE]",
                                "Reads FILE (default measurements.txt) in 2 MiB pieces into one reused,\n"
                                "2 MiB-aligned buffer per thread and counts its newlines with one thread\n"
                                "per online processor: the time no tool that reads the file can beat,\n"
                                "whatever the size of the page-cache folios that hold it.",
                                count_read);
}
