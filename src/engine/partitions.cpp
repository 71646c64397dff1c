/*
 * Moves stations from a worker's outboxes or its own table into the shared partitions, then counts
 * them and gives up their memory. Both ways in build a bit mask of the partitions concerned and
 * let under_each_lock run the merge, holding one partition lock at a time. The functions after
 * them take no lock, so they must run once no worker is merging.
 */
#include "engine/partitions.h"

namespace {

// Runs take(p) for every partition p in `pending` (a bit each), each under
// its partition's lock: those whose lock is free first, then, waiting, the
// rest.
template <typename Take>
void under_each_lock(StationPartitions& partitions, uint64_t pending, Take take) {
    static_assert(PARTITIONS <= 64);
    // The first pass skips busy partitions; the second blocks on each one left, so there is no
    // third.
    for (bool wait = false; pending != 0; wait = true) {
        for (uint64_t left = pending; left != 0; left &= left - 1) {
            const unsigned p = static_cast<unsigned>(__builtin_ctzll(left));
            std::unique_lock lock(partitions.parts[p].lock, std::defer_lock);
            if (wait) {
                lock.lock();
            } else if (!lock.try_lock()) {
                continue;
            }
            take(p);
            pending &= ~(uint64_t{1} << p);
        }
    }
}

}  // namespace

void empty_outboxes(StationPartitions& partitions, Outbox* boxes) {
    uint64_t pending = 0;
    for (unsigned p = 0; p < PARTITIONS; ++p) {
        if (boxes[p].used != 0) pending |= uint64_t{1} << p;
    }
    under_each_lock(partitions, pending, [&](unsigned p) {
        aggregate_outbox(partitions.memory, partitions.parts[p].table, boxes[p]);
        boxes[p].used = 0;
    });
}

void hand_over_table(StationPartitions& partitions, StationTable& table) {
    if (table.stations() == 0) {
        release_table(table);
        return;
    }
    // The stations by partition: their slots and hashes, counted, then placed.
    struct Handed {
        const StationSlot* slot;
        uint64_t hash;
    };
    std::vector<Handed> handed;
    handed.reserve(table.stations());
    std::vector<uint32_t> starts(PARTITIONS + 1, 0);
    for (const uint32_t i : table.occupied) {
        const StationSlot& s = table.slots[i];
        handed.push_back({&s, name_hash<false>(table.key, s.name_ptr, s.name_len)});
        // Counts go one place up, so that the sums below turn starts[p] into the first index of
        // partition p: counts 2, 0, 3 give 0, 2, 2, 5. The mask picks a partition only while
        // PARTITIONS is a power of two.
        ++starts[(handed.back().hash & (PARTITIONS - 1)) + 1];
    }
    for (unsigned p = 0; p < PARTITIONS; ++p) starts[p + 1] += starts[p];
    std::vector<Handed> by_partition(handed.size());
    // The write positions advance in this copy; starts must keep the bounds for the merge.
    std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
    uint64_t pending = 0;
    for (const Handed& h : handed) {
        const uint64_t p = h.hash & (PARTITIONS - 1);
        by_partition[next[p]++] = h;
        pending |= uint64_t{1} << p;
    }
    under_each_lock(partitions, pending, [&](unsigned p) {
        PartitionTable& into = partitions.parts[p].table;
        make_index(partitions.memory, into);
        for (uint32_t k = starts[p]; k < starts[p + 1]; ++k) {
            const StationSlot& s = *by_partition[k].slot;
            merge_unchecked(*find_or_add(partitions.memory, into, by_partition[k].hash, s.name_ptr, s.name_len),
                            s.totals);
        }
    });
    // Only now, since the handed entries point into the table's slots and names.
    release_table(table);
}

uint64_t partition_stations(const StationPartitions& partitions) {
    uint64_t n = 0;
    for (const Partition& p : partitions.parts) n += p.table.stations;
    return n;
}

void release_partition_indexes(StationPartitions& partitions) {
    for (Partition& p : partitions.parts) release_index(p.table);
    arena_clear(partitions.memory.indexes);
}

void take_partition_blocks(StationPartitions& partitions, std::vector<void*>& blocks) {
    for (Partition& p : partitions.parts) {
        for (const RecordBlock& block : p.table.blocks) {
            // Smaller blocks are skipped, as freeing a pointer inside a chunk would be invalid.
            if (block.size >= HUGE_PAGE_BYTES) blocks.push_back(block.bytes);
        }
        p.table.blocks.clear();
    }
    // The smaller blocks lie in the records' arena's chunks.
    PartitionArena& records = partitions.memory.records;
    blocks.insert(blocks.end(), records.chunks.begin(), records.chunks.end());
    // Ownership has passed to the caller, so the arena must forget the chunks.
    records.chunks.clear();
}
