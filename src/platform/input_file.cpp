#include "platform/input_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/descriptors.h"
#include "platform/memory.h"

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

namespace {

// The file systems whose files' bytes are made as they are read, so that
// their sizes (0, or a page) say nothing of them: those of <linux/magic.h>
// that hold such files: the kernel's state (proc, sysfs, debugfs, tracefs,
// securityfs, the control groups', the resource-control groups',
// binfmt_misc), its security modules' (SELinux, Smack) and the firmware's
// variables (efivarfs); and configfs, which that header does not define
// (the kernel's own fs/configfs names it).
constexpr uint32_t CONFIGFS_MAGIC = 0x62656570;
constexpr uint32_t PSEUDO_FILE_SYSTEMS[] = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC,      DEBUGFS_MAGIC,      TRACEFS_MAGIC,        SECURITYFS_MAGIC,
    CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, RDTGROUP_SUPER_MAGIC, BINFMTFS_MAGIC, SELINUX_MAGIC,
    SMACK_MAGIC,      EFIVARFS_MAGIC,   CONFIGFS_MAGIC,
};

bool pseudo_file_system(const struct statfs& fs) {
    // f_type is a signed word: compared as the 32 bits the magics are.
    const auto type = static_cast<uint32_t>(fs.f_type);
    return std::find(std::begin(PSEUDO_FILE_SYSTEMS), std::end(PSEUDO_FILE_SYSTEMS), type) !=
           std::end(PSEUDO_FILE_SYSTEMS);
}

// The status of a file from its stat and, for a regular file that has a
// size, its file system's statfs (`file_system`, called only then).
template <typename FileSystem>
InputStatus status_of(int stat_result, const struct stat& st, FileSystem file_system) {
    if (stat_result != 0) return InputStatus{errno, false, false, 0, false};
    InputStatus status;
    status.directory = S_ISDIR(st.st_mode);
    status.regular = S_ISREG(st.st_mode);
    if (status.regular) status.size = static_cast<uint64_t>(st.st_size);
    if (status.regular && status.size > 0) {
        struct statfs fs;
        // A file system that cannot be asked: its sizes are taken as they are.
        status.sized = file_system(fs) != 0 || !pseudo_file_system(fs);
    }
    return status;
}

}  // namespace

InputStatus path_status(const std::string& path) {
    struct stat st;
    const int result = ::stat(path.c_str(), &st);
    return status_of(result, st, [&path](struct statfs& fs) { return ::statfs(path.c_str(), &fs); });
}

InputStatus descriptor_status(int fd) {
    struct stat st;
    const int result = ::fstat(fd, &st);
    return status_of(result, st, [fd](struct statfs& fs) { return ::fstatfs(fd, &fs); });
}

int read_permission(const std::string& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int64_t file_position(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

void close_input(int fd) { ::close(fd); }

int open_input(const std::string& path, const std::atomic<bool>* cancel) {
    int flags = O_RDONLY | O_CLOEXEC;
    // A FIFO's open waits for a writer, which only a signal could end: a
    // caller that must be able to stop opens it without waiting, and
    // read_next waits for the writer in slices instead.
    struct stat st;
    if (cancel != nullptr && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) flags |= O_NONBLOCK;
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : -errno;
}

MapResult map_input(int fd, uint64_t len) {
    void* base = ::mmap(nullptr, len == 0 ? 1 : len, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return MapResult{{}, errno};
    ::madvise(base, len, MADV_SEQUENTIAL);
    return MapResult{MappedInput{static_cast<const unsigned char*>(base), len}, 0};
}

void release_mapping(const MappedInput& input) {
    // mmap returned a page-aligned base; an empty file was mapped as 1 byte.
    ::munmap(const_cast<unsigned char*>(input.base), input.len == 0 ? 1 : input.len);
}

namespace {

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
    if (base % HUGE_PAGE_BYTES != 0 || input.len < SPANS * 2 * HUGE_PAGE_BYTES) return false;
    const long before = file_huge_pages_mapped_kib();
    if (before < 0) return false;
    unsigned char resident[HUGE_PAGE_BYTES / 4096];
    const size_t pages = HUGE_PAGE_BYTES / page_size();
    for (int i = 1; i <= SPANS; ++i) {
        auto* span = const_cast<unsigned char*>(input.base) + (input.len / (SPANS + 1) * i & ~(HUGE_PAGE_BYTES - 1));
        // Not resident: mapping would read the disk one fault at a time.
        if (pages > sizeof resident || ::mincore(span, HUGE_PAGE_BYTES, resident) != 0) return false;
        for (size_t p = 0; p < pages; ++p) {
            if ((resident[p] & 1) == 0) return false;
        }
        if (::madvise(span, HUGE_PAGE_BYTES, MADV_POPULATE_READ) != 0) return false;
    }
    return file_huge_pages_mapped_kib() - before >= SPANS * static_cast<long>(HUGE_PAGE_BYTES >> 10);
#else
    (void)input;
    return false;
#endif
}

namespace {

// The guarded mappings, for the SIGBUS handler. A handler may only make
// async-signal-safe calls, so each report is formatted beforehand (by the
// program, set before any guard); a guard is published by storing its begin
// last, and withdrawn by clearing it, once no thread reads its mapping any
// more.
struct TruncationGuard {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    const std::string* report = nullptr;
};
std::vector<std::string> truncation_reports;
int truncation_status = 0;
// More than the files a run holds open at once (input/input_source.cpp).
constexpr int GUARDS = 64;
TruncationGuard truncation_guards[GUARDS];
std::atomic<bool> guard_in_use[GUARDS];

void on_sigbus(int signo, siginfo_t* info, void*) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (TruncationGuard& guard : truncation_guards) {
        const uintptr_t begin = guard.begin.load(std::memory_order_acquire);
        if (begin != 0 && address >= begin && address < guard.end.load(std::memory_order_relaxed)) {
            [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, guard.report->data(), guard.report->size());
            ::_exit(truncation_status);
        }
    }
    // Not ours: the default action, which the return re-raises.
    ::signal(signo, SIG_DFL);
}

}  // namespace

void set_truncation_reports(std::vector<std::string> reports, int status) {
    truncation_reports = std::move(reports);
    truncation_status = status;
}

int guard_mapping(const MappedInput& input, size_t index) {
    if (index >= truncation_reports.size()) return -1;
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = on_sigbus;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, nullptr) == 0;
    }();
    if (!installed) return -1;
    for (int i = 0; i < GUARDS; ++i) {
        if (guard_in_use[i].exchange(true)) continue;
        TruncationGuard& guard = truncation_guards[i];
        const auto begin = reinterpret_cast<uintptr_t>(input.base);
        guard.report = &truncation_reports[index];
        guard.end.store(begin + (input.len + page_size() - 1) / page_size() * page_size(), std::memory_order_relaxed);
        guard.begin.store(begin, std::memory_order_release);
        return i;
    }
    return -1;
}

void unguard_mapping(int guard) {
    if (guard < 0) return;
    truncation_guards[guard].begin.store(0, std::memory_order_release);
    guard_in_use[guard].store(false);
}

namespace {

// Reads up to `n` bytes into `buf` with `read_once(buf, n, done)`, which
// reads some of them after the `done` already read, until `n` or the end.
template <typename ReadOnce>
ReadResult read_fully(unsigned char* buf, size_t n, ReadOnce read_once) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = read_once(buf + done, n - done, done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return ReadResult{done, errno};
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return ReadResult{done, 0};
}

}  // namespace

ReadResult read_at(int fd, unsigned char* buf, size_t n, uint64_t offset) {
    return read_fully(buf, n, [fd, offset](unsigned char* to, size_t count, size_t done) {
        return ::pread(fd, to, count, static_cast<off_t>(offset + done));
    });
}

ReadResult read_next(int fd, unsigned char* buf, size_t n, const std::atomic<bool>* cancel) {
    return read_fully(buf, n, [fd, cancel](unsigned char* to, size_t count, size_t) -> ssize_t {
        // With `cancel`, every read waits first, in slices, so that none
        // blocks past the flag.
        for (bool wait = cancel != nullptr;; wait = true) {
            if (wait) {
                if (const int err = wait_ready(fd, POLLIN, cancel); err != 0) {
                    errno = err;
                    return -1;
                }
            }
            const ssize_t got = ::read(fd, to, count);
            // A descriptor that does not block (a FIFO opened so, or a
            // standard input another process left so) says so when its
            // bytes are gone for now: wait for more.
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return got;
        }
    });
}
