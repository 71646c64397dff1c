// The merged totals of the stations, kept in report order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/totals.h"
#include "platform/memory.h"

struct StationPartitions;

// The totals of the stations of some rows, one entry per distinct name, in
// report order: by the UTF-16 code units of the names' lossy UTF-8 decoding,
// names whose decodings are equal by their bytes (unsigned, the shorter of
// two prefixes first). A sorted array: built whole (partition_totals) in
// O(n log n) and merged (merge_totals) in linear time,
// it takes single entries in order at the end in O(1) (try_emplace, as when
// a packed table is read), and elsewhere in O(n). Names are views of bytes
// that the map owns.
class TotalsMap {
public:
    using value_type = std::pair<std::string_view, Totals>;
    using Entries = std::vector<value_type, HugePageAllocator<value_type>>;
    using iterator = Entries::iterator;
    using const_iterator = Entries::const_iterator;

    TotalsMap() = default;
    TotalsMap(const TotalsMap& other);
    TotalsMap& operator=(const TotalsMap& other);
    TotalsMap(TotalsMap&&) noexcept = default;
    TotalsMap& operator=(TotalsMap&&) noexcept = default;

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    const_iterator find(std::string_view name) const;
    iterator find(std::string_view name);
    // The totals of `name`; throws std::out_of_range when there are none.
    const Totals& at(std::string_view name) const;
    // The entry of `name`, and true when it was put in with `totals` (there
    // was none).
    std::pair<iterator, bool> try_emplace(std::string_view name, const Totals& totals = {});

    friend bool operator==(const TotalsMap& a, const TotalsMap& b);

    // Whether the name of entry `i` is known to be valid UTF-8, as
    // partition_totals found each of its names: the report then copies it
    // with no check of its own, where its bytes, reached at random, are not
    // in cache. False where it is not known (a map made or changed
    // otherwise).
    bool known_valid(size_t i) const { return i < known_valid_.size() && known_valid_[i] != 0; }

private:
    // Blocks of memory that hold names, each released with std::free.
    struct FreeMemory {
        void operator()(void* memory) const;
    };
    using NameBlocks = std::vector<std::unique_ptr<void, FreeMemory>>;

    friend void merge_totals(TotalsMap& into, const TotalsMap& from);
    friend TotalsMap partition_totals(StationPartitions& partitions, unsigned threads);

    // A copy of `name` in the map's own blocks.
    std::string_view keep(std::string_view name);

    Entries entries_;
    // known_valid, by entry; empty where nothing is known. Whatever adds an
    // entry clears it.
    std::vector<uint8_t, HugePageAllocator<uint8_t>> known_valid_;
    NameBlocks blocks_;
    unsigned char* free_ = nullptr;  // the unused rest of the last block of keep
    size_t free_bytes_ = 0;
};

// Adds every station of `from` into `into` (merge_within_limit), so that
// merging partial totals in any order or grouping gives the totals of all
// their rows at once. Linear in the sizes of both. Throws
// std::overflow_error when a station's count would pass MAX_STATION_ROWS or
// its sum 64 bits, rather than wrap; `into` then holds the same totals as
// before.
void merge_totals(TotalsMap& into, const TotalsMap& from);

// Whether a station of `totals` is of more than MAX_STATION_ROWS rows: its
// sum, and so its mean, may have wrapped.
bool too_many_rows(const TotalsMap& totals);

// The totals of the stations in the partitions of a run whose workers have
// finished, which give up their names to it; up to `threads` threads put
// them in order.
TotalsMap partition_totals(StationPartitions& partitions, unsigned threads = 1);

// Whether name a comes before name b in report order (see TotalsMap).
bool report_less(std::string_view a, std::string_view b);

