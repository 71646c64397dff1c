// Merging the per-thread results, ordering the stations and printing the
// one-line report.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "driver/tenths.h"
#include "engine/station_table.h"

// One list of records per worker, in start order.
using RecordLists = std::vector<std::vector<StationRecord>>;

struct StationTotals {
    int32_t min = 0;
    int64_t sum = 0;
    int32_t max = 0;
    uint64_t count = 0;
};

// Keyed by the name bytes; std::string compares them as unsigned bytes, the
// shorter of two prefixes first.
using TotalsMap = std::map<std::string, StationTotals>;

// One entry per distinct name: the smallest minimum, the largest maximum, the
// sums and the counts added. The result does not depend on the order of the
// lists or records.
TotalsMap merge_records(const RecordLists& lists);

// Adds every station of `from` into `into` with merge_records' arithmetic, so
// that merging partial totals in any order or grouping gives the totals of
// all their rows at once.
void merge_totals(TotalsMap& into, const TotalsMap& from);

// The ordering key of a name: the UTF-16 code units of its lossy UTF-8
// decoding.
std::u16string report_key(std::string_view name);


// The stations of `totals` in report order: by report_key, names whose keys
// are equal in map order.
std::vector<const TotalsMap::value_type*> report_order(const TotalsMap& totals);

// What the report prints for one station, in tenths: the minimum and maximum
// as stored, the mean rounded as the report defines it.
struct ReportValues {
    int64_t min;
    int64_t mean;
    int64_t max;
};
ReportValues report_values(const StationTotals& totals);

// The whole report line, "{name=min/mean/max, ...}" and a newline, stations
// in the order of their report_key.
std::string format_report(const TotalsMap& totals);
