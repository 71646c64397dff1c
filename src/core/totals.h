// One station's totals, in integer tenths of a degree: the minimum, maximum,
// sum and count of its readings, and the one arithmetic that every stage
// adds readings and merges totals with.
//
// How a sum wraps is decided here, once. Each reading lies within +-999
// tenths, so a sum of at most MAX_STATION_ROWS readings fits in 64 bits, and
// so does a sum of any part of them. Where readings are added and a worker's
// totals merged (the station table, the partitions), nothing checks: a sum
// wraps in two's complement, as unsigned arithmetic defines it, and a count
// past MAX_STATION_ROWS is what tells that it may have (the run refuses such
// totals). Merging finished totals, whose counts may come from anywhere (a
// caller's tables, unpickled bytes), checks instead: merge_within_limit
// refuses a merge past MAX_STATION_ROWS or 64 bits rather than wrap.
#pragma once

#include <cstdint>

// Initial minimum and maximum: the extremes of the input's range (99.9 and
// -99.9 degrees), so the first reading replaces both.
constexpr int32_t EMPTY_MIN = 999;
constexpr int32_t EMPTY_MAX = -999;

// The most rows one station's totals may be of: the sum of that many
// temperatures, each within -99.9 to 99.9 (999 tenths), fits in 64 bits,
// and so does the sum of any part of them. Past it a sum may have wrapped.
// No input comes near: 9.2e15 rows of one station, of 4 bytes or more each.
constexpr uint64_t MAX_STATION_ROWS = INT64_MAX / 999;

// a + b, wrapping in two's complement.
constexpr int64_t wrapping_sum(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Adds one reading (tenths) to any totals of fields min, max, sum and count:
// a Totals, or a layout of its own (a partition's record keeps narrower
// extremes, engine/partition_table.h).
// The reading may come in a wider integer (the row loop holds it in 64
// bits, for the sum): the extremes compare its low 32 bits, the same
// register, which a reading within +-999 fills exactly.
template <typename Holder, typename Reading>
inline void add_reading(Holder& t, Reading reading) {
    const auto low = static_cast<int32_t>(reading);
    // Branches, not selects: after a station's first readings its minimum
    // and maximum change ever more rarely, so the branches are predicted,
    // and an untaken one costs a compare where a select costs a load, a
    // compare and a store.
    if (low < t.min) [[unlikely]] t.min = static_cast<decltype(t.min)>(low);
    if (low > t.max) [[unlikely]] t.max = static_cast<decltype(t.max)>(low);
    t.sum = wrapping_sum(t.sum, static_cast<int64_t>(reading));
    t.count += 1;
}

// Adds the totals `from` into `into` (either of any layout, as add_reading):
// the smaller minimum, the larger maximum, the sums and the counts added.
template <typename Into, typename From>
inline void merge_unchecked(Into& into, const From& from) {
    if (from.min < into.min) into.min = static_cast<decltype(into.min)>(from.min);
    if (from.max > into.max) into.max = static_cast<decltype(into.max)>(from.max);
    into.sum = wrapping_sum(into.sum, from.sum);
    into.count += from.count;
}

struct Totals {
    int64_t sum = 0;
    // 64 bits: one station can have more than 2^32 rows in a file of some
    // tens of gigabytes, and the mean must not silently wrap.
    uint64_t count = 0;
    int32_t min = EMPTY_MIN;
    int32_t max = EMPTY_MAX;

    template <typename Reading>
    void add(Reading reading) {
        add_reading(*this, reading);
    }
    void merge(const Totals& other) { merge_unchecked(*this, other); }

    friend bool operator==(const Totals&, const Totals&) = default;
};
static_assert(sizeof(Totals) == 24);

// Merges `from` into `into` unless the merged count would pass
// MAX_STATION_ROWS (or 64 bits) or the sum 64 bits: then false, and `into`
// is unchanged.
inline bool merge_within_limit(Totals& into, const Totals& from) {
    uint64_t count = 0;
    int64_t sum = 0;
    if (__builtin_add_overflow(into.count, from.count, &count) || count > MAX_STATION_ROWS ||
        __builtin_add_overflow(into.sum, from.sum, &sum)) {
        return false;
    }
    into.merge(from);
    return true;
}
