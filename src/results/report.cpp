#include "results/report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "results/utf8.h"
#include "platform/workers.h"
#include "platform/fatal.h"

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

ReportValues report_values(const Totals& totals) {
    return ReportValues{rounded_tenths(totals.min), rounded_mean_tenths(totals.sum, totals.count),
                        rounded_tenths(totals.max)};
}

namespace {

// Appends the entries of stations `from` to `to` (positions in report order)
// to the report text, each after its separator from the one before. Names
// lie where their stations were found, in no order: each is fetched some
// stations ahead, so that the trips to memory overlap.
void append_entries(std::string& text, const TotalsMap& totals, size_t from, size_t to) {
    constexpr size_t AHEAD = 16;
    const auto at = [&totals](size_t i) -> const TotalsMap::value_type& { return *(totals.begin() + static_cast<ptrdiff_t>(i)); };
    // Its first and last byte: a name of up to 65 bytes lies on at most
    // two lines, and the copy of a longer one waits for the lines between
    // them alone.
    const auto prefetch = [&at](size_t i) {
        const std::string_view name = at(i).first;
        __builtin_prefetch(name.data());
        if (!name.empty()) __builtin_prefetch(name.data() + name.size() - 1);
    };
    for (size_t i = from; i < std::min(from + AHEAD, to); ++i) prefetch(i);
    for (size_t i = from; i < to; ++i) {
        if (i + AHEAD < to) prefetch(i + AHEAD);
        const TotalsMap::value_type& entry = at(i);
        if (i != 0) text += ", ";
        const ReportValues values = report_values(entry.second);
        if (totals.known_valid(i)) {
            text.append(entry.first);
        } else {
            append_lossy_utf8(text, entry.first);
        }
        // "=min/mean/max", appended at once.
        char numbers[3 * (1 + TENTHS_TEXT_BYTES)];
        char* p = numbers;
        *p++ = '=';
        p = put_tenths(p, values.min);
        *p++ = '/';
        p = put_tenths(p, values.mean);
        *p++ = '/';
        p = put_tenths(p, values.max);
        text.append(numbers, static_cast<size_t>(p - numbers));
    }
}

}  // namespace

void write_report(const TotalsMap& totals, const std::function<void(std::string_view)>& write, unsigned threads) {
    // Pieces of 16,384 stations, about 1 MiB of text: few writes, from
    // buffers that stay in cache; `threads` pieces at a time, each made by
    // one thread, then written in order.
    constexpr size_t PIECE_STATIONS = 16384;
    const size_t pieces = (totals.size() + PIECE_STATIONS - 1) / PIECE_STATIONS;
    threads = std::max(1u, threads);
    std::vector<std::string> texts(std::min<size_t>(threads, std::max<size_t>(pieces, 1)));
    write("{");
    for (size_t round = 0; round < pieces; round += texts.size()) {
        const size_t in_round = std::min(texts.size(), pieces - round);
        share_tasks(threads, in_round, [&](size_t k) {
            const size_t piece = round + k;
            texts[k].clear();
            append_entries(texts[k], totals, piece * PIECE_STATIONS,
                           std::min(totals.size(), (piece + 1) * PIECE_STATIONS));
        });
        for (size_t k = 0; k < in_round; ++k) write(texts[k]);
    }
    write("}\n");
}
