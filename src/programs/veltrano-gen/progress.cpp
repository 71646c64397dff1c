/*
 * Turns row counts, byte counts and elapsed seconds into the progress line and closing summary,
 * through shared helpers for digit grouping and the rate; it prints nothing.
 */
#include "programs/veltrano-gen/progress.h"

#include <cstdio>

std::string group_thousands(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes wherever a multiple of three digits remains: 1234567 gets one at i = 1 and
        // i = 4.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

namespace {

std::string format(const char* pattern, double a, double b = 0) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

std::string rate_text(uint64_t rows, double seconds) {
    return seconds > 0 ? format("%.1f M rows/s", static_cast<double>(rows) / seconds / 1e6) : "";
}

}  // namespace

std::string progress_text(uint64_t done, uint64_t total, double seconds) {
    const double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
    std::string text = format("%3.0f%%  ", 100.0 * fraction);
    text += group_thousands(done) + " of " + group_thousands(total) + " rows";
    // With no rows done the fraction is 0, and the time left below would divide by it.
    if (done == 0 || seconds <= 0) return text;
    text += "  " + rate_text(done, seconds);
    // At the average pace, to the nearest second: 25% done after 10 s gives 10 * 0.75 / 0.25 = 30.
    const auto left = static_cast<uint64_t>(seconds * (1.0 - fraction) / fraction + 0.5);
    text += "  " + std::to_string(left / 60) + (left % 60 < 10 ? ":0" : ":") + std::to_string(left % 60) + " left";
    return text;
}

std::string summary_text(uint64_t rows, uint64_t bytes, double seconds) {
    return group_thousands(rows) + " rows (" + format("%.2f GB", static_cast<double>(bytes) / 1e9) + ") in " +
           format("%.1f s", seconds) + " (" + rate_text(rows, seconds) + ")";
}
