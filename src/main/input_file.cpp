/*
 * Maps the whole input file as read-only shared memory, then unmaps it and closes the descriptor.
 * Failing to open is returned to the caller, while failing to stat or map is fatal.
 */
#include "main/input_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "engine/fatal.h"

size_t page_size() {
    static const size_t size = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        // sysconf gives -1 on failure; the fallback keeps the divisor in release_mapping positive.
        return n > 0 ? static_cast<size_t>(n) : size_t{4096};
    }();
    return size;
}

int open_input(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // Error numbers are positive, so the sign separates them from descriptors.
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
    page_size();
    // mmap rejects length 0, so an empty file maps one byte, which must not be read: len stays 0.
    void* base = ::mmap(nullptr, len == 0 ? 1 : len, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        FATAL_ERROR("mmap: " + os_error_description(errno));
    }
    ::madvise(base, len, MADV_SEQUENTIAL);
    return MappedInput{static_cast<const unsigned char*>(base), len};
}

void release_mapping(const MappedInput& input) {
    const auto address = reinterpret_cast<uintptr_t>(input.base);
    // munmap needs a page-aligned address: with 4096-byte pages, base 8292 and len 50 give offset
    // 100 and span 150.
    const uintptr_t offset = address % page_size();
    const uint64_t span = offset + input.len;
    ::munmap(reinterpret_cast<void*>(address - offset), span == 0 ? 1 : span);
}

void release_input(const MappedInput& input, int fd) {
    release_mapping(input);
    ::close(fd);
}
