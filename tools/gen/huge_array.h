// Arrays for the generator's tables and buffers, the large ones on memory the
// system can back with huge pages. On a VM a page fault costs microseconds (some
// 5 us on this project's), and a million stations alone fill some 17,000
// pages of 4 KiB.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/memory.h"

template <typename T>
class HugeArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    HugeArray() = default;
    // Room for `count` values, uninitialised. From 2 MiB on, whole huge
    // pages are taken, of which only those touched are ever filled; less
    // comes from the ordinary heap, where a huge page would mostly sit empty.
    explicit HugeArray(size_t count) : data_(allocate(count * sizeof(T))), size_(count) {}

    T* data() const { return data_.get(); }
    size_t size() const { return size_; }
    T& operator[](size_t i) const { return data_.get()[i]; }

private:
    struct Release {
        bool huge = false;
        void operator()(T* p) const {
            if (huge) {
                release_huge_pages(p);
            } else {
                std::free(p);
            }
        }
    };
    using Memory = std::unique_ptr<T, Release>;

    static Memory allocate(size_t bytes) {
        if (bytes < HUGE_PAGE_BYTES) {
            void* p = std::malloc(std::max<size_t>(bytes, 1));
            if (p == nullptr) throw std::bad_alloc();
            return Memory(static_cast<T*>(p), Release{false});
        }
        return Memory(static_cast<T*>(allocate_huge_pages(whole_huge_pages(bytes))), Release{true});
    }

    Memory data_;
    size_t size_ = 0;
};

// A HugeArray that grows, for values appended one by one: reserve() the
// final size where it is known, since growing copies every value.
template <typename T>
class HugeVector {
public:
    size_t size() const { return size_; }
    const T* data() const { return values_.data(); }
    const T& operator[](size_t i) const { return values_[i]; }
    const T& back() const { return values_[size_ - 1]; }

    void reserve(size_t count) {
        if (count <= values_.size()) return;
        HugeArray<T> larger(count);
        if (size_ > 0) std::memcpy(larger.data(), values_.data(), size_ * sizeof(T));
        values_ = std::move(larger);
    }
    void append(const T* values, size_t count) {
        if (size_ + count > values_.size()) reserve(std::max(size_ + count, 2 * values_.size()));
        std::memcpy(values_.data() + size_, values, count * sizeof(T));
        size_ += count;
    }
    void push_back(const T& value) { append(&value, 1); }

private:
    HugeArray<T> values_;
    size_t size_ = 0;
};
