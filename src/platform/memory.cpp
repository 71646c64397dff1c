#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdlib>

#include "platform/fatal.h"

void* allocate_huge_pages(size_t bytes) {
    constexpr size_t HUGE_PAGE = size_t{2} << 20;
    void* memory = nullptr;
    if (posix_memalign(&memory, HUGE_PAGE, bytes) != 0) allocation_failed(bytes);
    // Only a hint: where the system has no huge pages to give, 4 KiB pages.
    ::madvise(memory, bytes, MADV_HUGEPAGE);
    return memory;
}

void release_huge_pages(void* memory) { std::free(memory); }
