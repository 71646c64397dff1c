// Every allocation of the program goes through these: a failed one throws
// AllocationFailure, which carries its size to the report that main writes
// ("memory allocation of <n> bytes failed").

#include <unistd.h>

#include <cstdlib>
#include <new>

#include "platform/fatal.h"
#include "programs/fatal_exit.h"

namespace {

// A failed allocation of `size` bytes: thrown to main's handler once it is
// in place; before it, reported, and the process ended, at once.
[[noreturn]] void allocation_of_failed(std::size_t size) {
    if (!fatal_handler_in_place.load(std::memory_order_relaxed)) {
        write_allocation_failure(size);
        ::_exit(EXIT_SYSTEM);
    }
    throw AllocationFailure(size);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    allocation_of_failed(size);
}

void* operator new(std::size_t size, std::align_val_t alignment) {
    void* p = nullptr;
    const auto align = static_cast<std::size_t>(alignment);
    if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size == 0 ? 1 : size) == 0) return p;
    allocation_of_failed(size);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
