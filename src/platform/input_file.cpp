#include "platform/input_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fatal.h"
#include "platform/os_error.h"

namespace {

// The process's page size, asked of the system once.
size_t page_size() {
    static const size_t size = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<size_t>(n) : size_t{4096};
    }();
    return size;
}

}  // namespace

int open_input(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : -errno;
}

MappedInput map_input(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        FATAL_ERROR("mmap: " + os_error_description(errno));
    }
    if (st.st_size < 0) {
        FATAL_ERROR("mmap: invalid data: the file size is negative");
    }
    const auto len = static_cast<uint64_t>(st.st_size);
    void* base = ::mmap(nullptr, len == 0 ? 1 : len, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        FATAL_ERROR("mmap: " + os_error_description(errno));
    }
    ::madvise(base, len, MADV_SEQUENTIAL);
    return MappedInput{static_cast<const unsigned char*>(base), len};
}

void release_mapping(const MappedInput& input) {
    // mmap returned a page-aligned base; an empty file was mapped as 1 byte.
    ::munmap(const_cast<unsigned char*>(input.base), input.len == 0 ? 1 : input.len);
}

void release_input(const MappedInput& input, int fd) {
    release_mapping(input);
    ::close(fd);
}

namespace {

constexpr uint64_t HUGE_PAGE = uint64_t{2} << 20;

// FilePmdMapped of /proc/self/smaps_rollup: the process's file pages mapped
// as huge pages, in KiB; -1 when it cannot be read.
long file_huge_pages_mapped_kib() {
    FILE* f = std::fopen("/proc/self/smaps_rollup", "re");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "FilePmdMapped:", 14) == 0) kib = std::atol(line + 14);
    }
    std::fclose(f);
    return kib;
}

}  // namespace

bool mapping_reads_fast(const MappedInput& input) {
#if defined(MADV_POPULATE_READ)
    // Four spans, at a fifth, two fifths ... of the file: a file appended to
    // or partly read again can hold both kinds of folio.
    constexpr int SPANS = 4;
    const auto base = reinterpret_cast<uintptr_t>(input.base);
    if (base % HUGE_PAGE != 0 || input.len < SPANS * 2 * HUGE_PAGE) return false;
    const long before = file_huge_pages_mapped_kib();
    if (before < 0) return false;
    unsigned char resident[HUGE_PAGE / 4096];
    const size_t pages = HUGE_PAGE / page_size();
    for (int i = 1; i <= SPANS; ++i) {
        auto* span = const_cast<unsigned char*>(input.base) + (input.len / (SPANS + 1) * i & ~(HUGE_PAGE - 1));
        // Not resident: mapping would read the disk one fault at a time.
        if (pages > sizeof resident || ::mincore(span, HUGE_PAGE, resident) != 0) return false;
        for (size_t p = 0; p < pages; ++p) {
            if ((resident[p] & 1) == 0) return false;
        }
        if (::madvise(span, HUGE_PAGE, MADV_POPULATE_READ) != 0) return false;
    }
    return file_huge_pages_mapped_kib() - before >= SPANS * static_cast<long>(HUGE_PAGE >> 10);
#else
    (void)input;
    return false;
#endif
}

namespace {

// What the SIGBUS handler needs, prepared beforehand: a handler may only make
// async-signal-safe calls, so the message is formatted in advance.
struct TruncationGuard {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    std::string message;
    int status = 0;
};
TruncationGuard truncation_guard;

void on_sigbus(int signo, siginfo_t* info, void*) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (address >= truncation_guard.begin && address < truncation_guard.end) {
        [[maybe_unused]] const ssize_t n =
            ::write(STDERR_FILENO, truncation_guard.message.data(), truncation_guard.message.size());
        ::_exit(truncation_guard.status);
    }
    // Not ours: the default action, which the return re-raises.
    ::signal(signo, SIG_DFL);
}

}  // namespace

void exit_on_truncated_mapping(const MappedInput& input, std::string message, int status) {
    const auto begin = reinterpret_cast<uintptr_t>(input.base);
    truncation_guard = TruncationGuard{begin, begin + (input.len + page_size() - 1) / page_size() * page_size(),
                                       std::move(message), status};
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
}

namespace {

// Reads up to `n` bytes into `buf` with `read_once(buf, n, done)`, which
// reads some of them after the `done` already read, until `n` or the end.
template <typename ReadOnce>
size_t read_fully(unsigned char* buf, size_t n, ReadOnce read_once) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = read_once(buf + done, n - done, done);
        if (got < 0) {
            if (errno == EINTR) continue;
            FATAL_ERROR("read: " + os_error_description(errno));
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

}  // namespace

size_t read_at(int fd, unsigned char* buf, size_t n, uint64_t offset) {
    return read_fully(buf, n, [fd, offset](unsigned char* to, size_t count, size_t done) {
        return ::pread(fd, to, count, static_cast<off_t>(offset + done));
    });
}

size_t read_next(int fd, unsigned char* buf, size_t n) {
    return read_fully(buf, n, [fd](unsigned char* to, size_t count, size_t) { return ::read(fd, to, count); });
}
