// Rounding the stations' totals and printing the one-line report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "results/tenths.h"
#include "results/totals.h"

// What the report prints for one station, in tenths: the minimum and maximum
// as stored, the mean rounded as the report defines it.
struct ReportValues {
    int64_t min;
    int64_t mean;
    int64_t max;
};
ReportValues report_values(const Totals& totals);

// The whole report line, "{name=min/mean/max, ...}" and a newline, stations
// in report order (the map's own), handed to `write` a piece at a time (each
// about 1 MiB), so that a report of millions of stations is never in memory
// whole; up to `threads` threads make the pieces.
void write_report(const TotalsMap& totals, const std::function<void(std::string_view)>& write, unsigned threads = 1);
