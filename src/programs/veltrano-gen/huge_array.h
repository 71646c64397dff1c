// Arrays for the generator's tables and buffers, the large ones on memory the
// system can back with huge pages (HugePageAllocator): on a VM a page fault
// is costly, and a million stations alone fill some 17,000 pages of 4 KiB.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/memory.h"

template <typename T>
class HugeArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    HugeArray() = default;
    // Room for `count` values, uninitialised. From 2 MiB on, whole huge
    // pages are taken, of which only those touched are ever filled; less
    // comes from the ordinary heap, where a huge page would mostly sit empty.
    explicit HugeArray(size_t count) : data_(HugePageAllocator<T>().allocate(count), Release{count}), size_(count) {}

    T* data() const { return data_.get(); }
    size_t size() const { return size_; }
    T& operator[](size_t i) const { return data_.get()[i]; }

private:
    struct Release {
        size_t count = 0;
        void operator()(T* p) const { HugePageAllocator<T>().deallocate(p, count); }
    };

    std::unique_ptr<T, Release> data_;
    size_t size_ = 0;
};

// For values appended one by one: reserve() the final size where it is known,
// since growing copies every value.
template <typename T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;
