#include "results/tenths.h"

#include <cstdio>

void append_exact_tenths(std::string& out, int64_t tenths) {
    // The magnitude in unsigned arithmetic, where the most negative value
    // has one too.
    uint64_t magnitude = tenths < 0 ? uint64_t{0} - static_cast<uint64_t>(tenths) : static_cast<uint64_t>(tenths);
    char buf[24];
    char* p = buf + sizeof buf;
    *--p = static_cast<char>('0' + magnitude % 10);
    *--p = '.';
    magnitude /= 10;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (tenths < 0) *--p = '-';
    out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

void append_tenths(std::string& out, int64_t tenths) {
    // double(k) / 10 printed with one decimal is exactly k / 10 for every k
    // of magnitude below 2^52; the values of a report stay far inside that.
    if (tenths <= -(int64_t{1} << 52) || tenths >= (int64_t{1} << 52)) {
        char buf[64];
        const int n = std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(tenths) / 10.0);
        out.append(buf, static_cast<size_t>(n));
        return;
    }
    append_exact_tenths(out, tenths);
}
