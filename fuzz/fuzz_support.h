// What the fuzz targets share: the check that turns a wrong result into a
// crash libFuzzer records, and how many workers a run has.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"  // tests/: GuardedInput, row texts, totals comparison

// A failed expectation: say which, and abort so that libFuzzer keeps the
// input as a crash.
inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// The report is one line: "{", the entries, "}" and a newline (names may hold
// any bytes, so nothing is said about the middle).
inline void check_report_form(const std::string& report) {
    check(report.size() >= 3 && report.front() == '{' && report.compare(report.size() - 2, 2, "}\n") == 0,
          "the report is {...} and a newline");
}

// The number of workers for one run: 1, 2 or 3 by the input's size, so that
// each input always runs the same way. An input shorter than a chunk is
// scanned by one worker whatever their number (the others claim nothing), so
// running every count on every input would only multiply the cost of a run,
// which is mostly that of the workers' 8 MiB tables.
inline unsigned fuzz_worker_count(size_t size) { return 1 + static_cast<unsigned>(size % 3); }

// Reads the fuzz bytes in order; past their end it yields zeros.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    size_t left() const { return done() ? 0 : size_ - pos_; }
    uint8_t next() { return done() ? 0 : data_[pos_++]; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// The transform. Byte 0: bit 0 set drops the last row's newline, bit 1 set
// ends rows with a carriage return and a newline. Then one row
// per step, led by a control byte c:
//   - c >= 0xC0 with earlier names: the name of row (c - 0xC0) modulo their
//     number again, so that later rows find stations already in the table;
//   - otherwise a new name of c modulo 48 bytes (0 to 47: both name words,
//     the long-name search, several folded words), taken from the next bytes
//     with ';' and newline turned into other bytes;
// then two bytes give the temperature, -99.9 to 99.9, in its row form.
inline std::string rows_from(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    const uint8_t first = in.next();
    const bool drop_last_newline = (first & 1) != 0;
    const char* const line_end = (first & 2) != 0 ? "\r\n" : "\n";
    std::vector<std::string> names;
    std::string rows;
    while (!in.done()) {
        const uint8_t c = in.next();
        std::string name;
        if (c >= 0xC0 && !names.empty()) {
            name = names[(c - 0xC0u) % names.size()];
        } else {
            const size_t len = std::min<size_t>(c % 48, in.left());
            for (size_t k = 0; k < len; ++k) {
                uint8_t b = in.next();
                if (b == ';' || b == '\n') b ^= 0x40;
                name += static_cast<char>(b);
            }
            names.push_back(name);
        }
        const unsigned hi = in.next();
        const unsigned lo = in.next();
        const int tenths = static_cast<int>((hi << 8 | lo) % 1999) - 999;
        rows += name + ";" + temperature_text(tenths) + line_end;
    }
    if (drop_last_newline && !rows.empty()) rows.pop_back();
    return rows;
}
