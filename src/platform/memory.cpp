#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "platform/fatal.h"

void* allocate_huge_pages(size_t bytes) {
    void* memory = nullptr;
    if (posix_memalign(&memory, HUGE_PAGE_BYTES, bytes) != 0) allocation_failed(bytes);
    // Only a hint: where the system has no huge pages to give, 4 KiB pages.
    ::madvise(memory, bytes, MADV_HUGEPAGE);
    return memory;
}

void release_huge_pages(void* memory) { std::free(memory); }

void* allocate_zeroed_huge_pages(size_t bytes) {
    // A mapping a huge page longer, cut down to the aligned part.
    void* const mapped = ::mmap(nullptr, bytes + HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) allocation_failed(bytes);
    const auto begin = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = whole_huge_pages(begin);
    if (aligned > begin) ::munmap(mapped, aligned - begin);
    if (const uintptr_t tail = begin + HUGE_PAGE_BYTES - aligned; tail > 0) {
        ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
    }
    void* const memory = reinterpret_cast<void*>(aligned);
    ::madvise(memory, bytes, MADV_HUGEPAGE);
    return memory;
}

void release_zeroed_huge_pages(void* memory, size_t bytes) { ::munmap(memory, bytes); }
