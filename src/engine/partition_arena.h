// Memory for the partitions' indexes and record blocks
// (engine/partition_table.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/memory.h"

// Pieces of power-of-two sizes below a huge page, carved from chunks of one
// huge page each (HUGE_PAGE_BYTES), each at a multiple of its size, and kept
// for reuse by size once released. The small pieces of 64 partitions then
// sit on a few huge pages, which the processor's TLB covers and which cost
// one page fault each, instead of thousands of small pages. Shared by the
// workers: each call takes the arena's lock.
struct PartitionArena {
    std::mutex lock;
    std::vector<void*> chunks;  // each released with std::free
    uint64_t used = HUGE_PAGE_BYTES;  // in the last chunk
    std::vector<void*> released[22];  // by log2 of the size

    PartitionArena() = default;
    PartitionArena(const PartitionArena&) = delete;
    PartitionArena& operator=(const PartitionArena&) = delete;
    ~PartitionArena();
};

// The memory of a run's partitions: the records in one arena, the indexes in
// another, so that the indexes, needed only while rows come in, are given
// back whole (release_partition_indexes, engine/partitions.h) before the
// report's arrays are made, which then take their pages instead of new
// ones: a page the process has not had before costs far more than its
// bytes.
struct PartitionMemory {
    PartitionArena records;
    PartitionArena indexes;
};

// Memory of `bytes` (a power of two, or more than 2 MiB): from the arena
// below 2 MiB, else on huge pages of its own. Throws AllocationFailure
// (platform/fatal.h) when it cannot be obtained.
void* arena_allocate(PartitionArena& arena, uint64_t bytes);

// Gives back what arena_allocate gave for `bytes`.
void arena_release(PartitionArena& arena, void* memory, uint64_t bytes);

// Gives back every chunk of the arena, and what was carved from them with
// them; what it gave of a huge page or more stays its callers' to release.
void arena_clear(PartitionArena& arena);
