#include "driver/report.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "driver/utf8.h"
#include "platform/fatal.h"

namespace {

// One station's totals added into the map: a new entry, or the smallest
// minimum, the largest maximum, the sums and the counts added.
void add_station(TotalsMap& totals, const std::string& name, const StationTotals& more) {
    auto [it, inserted] = totals.try_emplace(name, more);
    if (!inserted) {
        StationTotals& t = it->second;
        t.min = std::min(t.min, more.min);
        t.max = std::max(t.max, more.max);
        // Two's-complement wrapping; a 64-bit sum of tenths cannot
        // overflow for any file that fits on a disk.
        t.sum = static_cast<int64_t>(static_cast<uint64_t>(t.sum) + static_cast<uint64_t>(more.sum));
        t.count += more.count;
    }
}

}  // namespace

TotalsMap merge_records(const RecordLists& lists) {
    TotalsMap totals;
    for (const auto& list : lists) {
        for (const StationRecord& r : list) add_station(totals, r.name, StationTotals{r.min, r.sum, r.max, r.count});
    }
    return totals;
}

void merge_totals(TotalsMap& into, const TotalsMap& from) {
    for (const auto& [name, totals] : from) add_station(into, name, totals);
}

std::u16string report_key(std::string_view name) {
    std::u16string key;
    key.reserve(name.size());
    while (!name.empty()) {
        const Utf8Step step = decode_utf8_step(name);
        const uint32_t cp = step.code_point;
        if (cp < 0x10000) {
            key.push_back(static_cast<char16_t>(cp));
        } else {
            key.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            key.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
        name.remove_prefix(step.length);
    }
    return key;
}

namespace {

// floor(x * 10 + 0.5) as a signed 64-bit integer, saturating; NaN gives 0.
int64_t tenths_of(double x) {
    const double y = std::floor(x * 10.0 + 0.5);
    constexpr double two63 = 9223372036854775808.0;
    if (std::isnan(y)) return 0;
    if (y >= two63) return std::numeric_limits<int64_t>::max();
    if (y < -two63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(y);
}

// Rounding of a minimum, mean or maximum to a whole number of tenths. The
// conversions and divisions are the report's definition: for the mean the
// sum is divided by 10.0 first, then by the count, so a mean that is exactly
// a half in tenths may round either way (sum 33 over 6 rows gives 0.5).
int64_t rounded_tenths(int32_t stored) { return tenths_of(static_cast<double>(stored) / 10.0); }

int64_t rounded_mean_tenths(int64_t sum, uint64_t count) {
    return tenths_of((static_cast<double>(sum) / 10.0) / static_cast<double>(count));
}

}  // namespace



std::vector<const TotalsMap::value_type*> report_order(const TotalsMap& totals) {
    using Entry = const TotalsMap::value_type*;
    std::vector<Entry> order;
    order.reserve(totals.size());
    for (const auto& entry : totals) order.push_back(&entry);
    if (order.size() < 2) return order;

    // One key per station, built once; ties (names whose decodings are
    // equal) keep map order through the position.
    std::vector<std::pair<std::u16string, size_t>> keys;
    keys.reserve(order.size());
    for (size_t i = 0; i < order.size(); ++i) keys.emplace_back(report_key(order[i]->first), i);
    std::sort(keys.begin(), keys.end());
    std::vector<Entry> sorted;
    sorted.reserve(order.size());
    for (const auto& key : keys) sorted.push_back(order[key.second]);
    return sorted;
}

ReportValues report_values(const StationTotals& totals) {
    return ReportValues{rounded_tenths(totals.min), rounded_mean_tenths(totals.sum, totals.count),
                        rounded_tenths(totals.max)};
}

std::string format_report(const TotalsMap& totals) {
    std::string text = "{";
    bool first = true;
    for (const auto* entry : report_order(totals)) {
        if (!first) text += ", ";
        first = false;
        const ReportValues values = report_values(entry->second);
        append_lossy_utf8(text, entry->first);
        text += '=';
        append_tenths(text, values.min);
        text += '/';
        append_tenths(text, values.mean);
        text += '/';
        append_tenths(text, values.max);
    }
    text += "}\n";
    return text;
}

