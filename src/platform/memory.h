// Memory the system can back with huge pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

// A huge page: what one page-table entry of the level above 4 KiB pages
// maps on x86-64 (and on arm64 with 4 KiB pages).
constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;

// `bytes` rounded up to whole huge pages.
constexpr size_t whole_huge_pages(size_t bytes) { return (bytes + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1); }

// `bytes` (a multiple of 2 MiB) aligned to 2 MiB, on huge pages where the
// system offers them on request, uninitialised. A failure is the failed
// allocation of platform/fatal.h. release_huge_pages releases it, and so
// does std::free.
void* allocate_huge_pages(size_t bytes);
void release_huge_pages(void* memory);

// The same, every byte zero, from the system directly (which hands out only
// zeroed pages), so that nobody clears it twice; released with
// release_zeroed_huge_pages and the same size.
void* allocate_zeroed_huge_pages(size_t bytes);
void release_zeroed_huge_pages(void* memory, size_t bytes);

// An allocator for large arrays: those of 2 MiB or more on huge pages (see
// allocate_huge_pages), where the first touch of each 2 MiB costs one page
// fault instead of 512; smaller ones from operator new.
template <typename T>
struct HugePageAllocator {
    using value_type = T;

    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) {}

    T* allocate(size_t n) {
        if (n > (SIZE_MAX - HUGE_PAGE_BYTES) / sizeof(T)) throw std::bad_array_new_length();
        const size_t bytes = n * sizeof(T);
        if (bytes < HUGE_PAGE_BYTES) return static_cast<T*>(::operator new(bytes));
        return static_cast<T*>(allocate_huge_pages(whole_huge_pages(bytes)));
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) < HUGE_PAGE_BYTES) {
            ::operator delete(p);
        } else {
            release_huge_pages(p);
        }
    }
    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const {
        return true;
    }
};
