#include "results/tenths.h"

#include <array>
#include <cstdio>
#include <cstring>

char* put_exact_tenths(char* at, int64_t tenths) {
    // The magnitude in unsigned arithmetic, where the most negative value
    // has one too.
    uint64_t magnitude = tenths < 0 ? uint64_t{0} - static_cast<uint64_t>(tenths) : static_cast<uint64_t>(tenths);
    // Written backwards at the end of `buf`'s first TENTHS_TEXT_BYTES, then
    // moved as TENTHS_TEXT_BYTES bytes, of which the text's lead.
    char buf[2 * TENTHS_TEXT_BYTES];
    char* const end = buf + TENTHS_TEXT_BYTES;
    char* p = end;
    *--p = static_cast<char>('0' + magnitude % 10);
    *--p = '.';
    magnitude /= 10;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (tenths < 0) *--p = '-';
    std::memcpy(at, p, TENTHS_TEXT_BYTES);
    return at + (end - p);
}

namespace {

// The texts of the values within a reading's range, -99.9 to 99.9, in the
// form of put_exact_tenths: most of a report's values. Each in 8 bytes, its
// length in the last; the longest, "-99.9", takes 5.
constexpr int64_t TABLED_FROM = -999, TABLED_TO = 999;
struct TabledText {
    char bytes[8];
};
constexpr auto TABLED_TEXTS = [] {
    std::array<TabledText, TABLED_TO - TABLED_FROM + 1> texts{};
    for (int64_t k = TABLED_FROM; k <= TABLED_TO; ++k) {
        char* const text = texts[static_cast<size_t>(k - TABLED_FROM)].bytes;
        const int64_t magnitude = k < 0 ? -k : k;
        size_t length = 0;
        if (k < 0) text[length++] = '-';
        if (magnitude >= 100) text[length++] = static_cast<char>('0' + magnitude / 100);
        text[length++] = static_cast<char>('0' + magnitude / 10 % 10);
        text[length++] = '.';
        text[length++] = static_cast<char>('0' + magnitude % 10);
        text[7] = static_cast<char>(length);
    }
    return texts;
}();

}  // namespace

char* put_tenths(char* at, int64_t tenths) {
    if (tenths >= TABLED_FROM && tenths <= TABLED_TO) {
        const TabledText& text = TABLED_TEXTS[static_cast<size_t>(tenths - TABLED_FROM)];
        std::memcpy(at, text.bytes, sizeof text.bytes);  // `at` has room for TENTHS_TEXT_BYTES
        return at + text.bytes[7];
    }
    // double(k) / 10 printed with one decimal is exactly k / 10 for every k
    // of magnitude below 2^52; the values of a report stay far inside that.
    if (tenths <= -(int64_t{1} << 52) || tenths >= (int64_t{1} << 52)) {
        const int n = std::snprintf(at, TENTHS_TEXT_BYTES, "%.1f", static_cast<double>(tenths) / 10.0);
        return at + n;
    }
    return put_exact_tenths(at, tenths);
}

void append_exact_tenths(std::string& out, int64_t tenths) {
    char text[TENTHS_TEXT_BYTES];
    out.append(text, static_cast<size_t>(put_exact_tenths(text, tenths) - text));
}

void append_tenths(std::string& out, int64_t tenths) {
    char text[TENTHS_TEXT_BYTES];
    out.append(text, static_cast<size_t>(put_tenths(text, tenths) - text));
}
