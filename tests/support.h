// Helpers shared by the tests: inputs in exactly-sized heap buffers (so that
// AddressSanitizer sees any read past the input), reports of both paths, and
// generated row files.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/report.h"
#include "driver/run.h"
#include "engine/input.h"

// A copy of `bytes` in a heap block of exactly its size.
class OwnedInput {
public:
    explicit OwnedInput(const std::string& bytes)
        : data_(new unsigned char[bytes.size() == 0 ? 1 : bytes.size()]), len_(bytes.size()) {
        std::copy(bytes.begin(), bytes.end(), data_.get());
    }
    MappedInput input() const { return MappedInput{data_.get(), len_}; }

private:
    std::unique_ptr<unsigned char[]> data_;
    uint64_t len_;
};

inline bool operator==(const StationTotals& a, const StationTotals& b) {
    return a.min == b.min && a.sum == b.sum && a.max == b.max && a.count == b.count;
}

// The merged totals of the whole aggregation with `workers` workers.
inline TotalsMap fast_totals(const std::string& bytes, unsigned workers) {
    const OwnedInput owned(bytes);
    return merge_records(run_parallel(owned.input(), workers));
}

// The merged totals of the byte-by-byte path over the whole input.
inline TotalsMap scalar_totals(const std::string& bytes) {
    const OwnedInput owned(bytes);
    RecordLists lists;
    if (auto tail = run_tail_pass(owned.input(), 0)) lists.push_back(std::move(*tail));
    return merge_records(lists);
}

inline std::string fast_report(const std::string& bytes, unsigned workers) {
    return format_report(fast_totals(bytes, workers));
}
inline std::string scalar_report(const std::string& bytes) { return format_report(scalar_totals(bytes)); }

// Temperature text of t tenths in the row format: d.d, dd.d, -d.d, -dd.d.
inline std::string temperature_text(int t) {
    std::string s = t < 0 ? "-" : "";
    const int m = t < 0 ? -t : t;
    return s + std::to_string(m / 10) + "." + std::to_string(m % 10);
}

// Random station names of the given lengths: bytes other than ';' and newline,
// mixing ASCII letters, UTF-8 letters and (when `raw_bytes`) arbitrary bytes.
inline std::string random_name(std::mt19937_64& rng, size_t len, bool raw_bytes) {
    static const char* const letters[] = {"a", "b", "Z", " ", "-", "ä", "ø", "ł", "ō", "日", "🌧"};
    std::string name;
    while (name.size() < len) {
        if (raw_bytes && rng() % 8 == 0) {
            unsigned char b;
            do {
                b = static_cast<unsigned char>(rng());
            } while (b == ';' || b == '\n');
            name += static_cast<char>(b);
        } else {
            const std::string piece = letters[rng() % (sizeof letters / sizeof letters[0])];
            if (name.size() + piece.size() > len) {
                name += 'x';
            } else {
                name += piece;
            }
        }
    }
    return name;
}

// `rows` well-formed rows over the given stations, with random temperatures.
inline std::string random_rows(std::mt19937_64& rng, const std::vector<std::string>& stations, size_t rows) {
    std::string out;
    for (size_t i = 0; i < rows; ++i) {
        const std::string& name = stations[rng() % stations.size()];
        const int t = static_cast<int>(rng() % 1999) - 999;
        out += name;
        out += ';';
        out += temperature_text(t);
        out += '\n';
    }
    return out;
}
