#include "engine/partition_arena.h"

#include <algorithm>

namespace {

unsigned log2_of(uint64_t power) { return static_cast<unsigned>(__builtin_ctzll(power)); }

// A piece of `bytes` (a power of two below 2 MiB) from the arena's chunks.
void* carve(PartitionArena& arena, uint64_t bytes) {
    std::lock_guard hold(arena.lock);
    std::vector<void*>& reuse = arena.released[log2_of(bytes)];
    if (!reuse.empty()) {
        void* const piece = reuse.back();
        reuse.pop_back();
        return piece;
    }
    // At a multiple of its size in the last chunk, else in a new one; what a
    // piece leaves unused before it, or at the end of a chunk, is kept in
    // pieces of the largest sizes that fit there.
    const auto keep = [&arena](uint64_t from, uint64_t to) {
        auto* const chunk = static_cast<unsigned char*>(arena.chunks.back());
        while (from < to) {
            const unsigned fits = 63 - static_cast<unsigned>(__builtin_clzll(to - from));
            const uint64_t piece = uint64_t{1} << (from == 0 ? fits : std::min(log2_of(from), fits));
            arena.released[log2_of(piece)].push_back(chunk + from);
            from += piece;
        }
    };
    uint64_t at = (arena.used + bytes - 1) & ~(bytes - 1);
    if (at + bytes > HUGE_PAGE_BYTES) {
        if (!arena.chunks.empty()) keep(arena.used, HUGE_PAGE_BYTES);
        arena.chunks.push_back(allocate_huge_pages(HUGE_PAGE_BYTES));
        arena.used = 0;
        at = 0;
    }
    keep(arena.used, at);
    arena.used = at + bytes;
    return static_cast<unsigned char*>(arena.chunks.back()) + at;
}

}  // namespace

PartitionArena::~PartitionArena() { arena_clear(*this); }

void arena_clear(PartitionArena& arena) {
    for (void* chunk : arena.chunks) release_huge_pages(chunk);
    arena.chunks.clear();
    for (std::vector<void*>& sized : arena.released) sized.clear();
    arena.used = HUGE_PAGE_BYTES;
}

void* arena_allocate(PartitionArena& arena, uint64_t bytes) {
    if (bytes < HUGE_PAGE_BYTES) return carve(arena, bytes);
    return allocate_huge_pages(whole_huge_pages(bytes));
}

void arena_release(PartitionArena& arena, void* memory, uint64_t bytes) {
    if (bytes < HUGE_PAGE_BYTES) {
        std::lock_guard hold(arena.lock);
        arena.released[log2_of(bytes)].push_back(memory);
    } else {
        release_huge_pages(memory);
    }
}
