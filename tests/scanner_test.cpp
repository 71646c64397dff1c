// The fast path (chunk scanner and parallel run) against the byte-by-byte
// path, and its bounds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "driver/run.h"
#include "engine/chunk_scanner.h"
#include "support.h"

namespace {

// Totals (counts and sums included) and report of 1, 2, 3 and 8 workers all
// equal those of the byte-by-byte path over the whole input.
void expect_same_as_scalar(const std::string& data) {
    const TotalsMap expected = scalar_totals(data);
    const std::string expected_report = format_report(expected);
    for (unsigned workers : {1u, 2u, 3u, 8u}) {
        const TotalsMap totals = fast_totals(data, workers);
        ASSERT_TRUE(totals == expected) << workers << " workers, " << data.size() << " bytes";
        ASSERT_EQ(format_report(totals), expected_report) << workers << " workers";
    }
}

std::vector<std::string> stations_of_lengths(std::mt19937_64& rng, const std::vector<size_t>& lengths,
                                             bool raw_bytes) {
    std::vector<std::string> names;
    for (size_t len : lengths) names.push_back(random_name(rng, len, raw_bytes));
    return names;
}

std::vector<size_t> every_length_to(size_t max) {
    std::vector<size_t> lengths;
    for (size_t len = 0; len <= max; ++len) lengths.push_back(len);
    return lengths;
}

// Both forms of the separator search agree on the first separator among a
// row's first 16 bytes, and on there being none.
TEST(SeparatorSearch, VectorAndWordFormsAgree) {
    std::mt19937_64 rng(6);
    const unsigned char alphabet[] = {';', 'a', '\n', 0x00, 0x3A, 0x3C, 0xBB, 0x80, 0xFF, 0x7F};
    for (int trial = 0; trial < 200000; ++trial) {
        unsigned char row[16];
        for (unsigned char& b : row) b = trial % 2 == 0 ? alphabet[rng() % sizeof alphabet] : static_cast<unsigned char>(rng());
        const unsigned swar = separator_bits_swar(row);
        const unsigned best = separator_bits(row);
        ASSERT_EQ(swar == 0, best == 0);
        if (swar != 0) {
            ASSERT_EQ(std::countr_zero(swar), std::countr_zero(best));
            ASSERT_EQ(row[std::countr_zero(swar)], ';');
            for (int k = 0; k < std::countr_zero(swar); ++k) ASSERT_NE(row[k], ';');
        } else {
            for (unsigned char b : row) ASSERT_NE(b, ';');
        }
    }
}

TEST(FastEnd, Cases) {
    auto fast_end_of = [](const std::string& data) {
        const OwnedInput owned(data);
        return compute_fast_end(owned.input());
    };
    EXPECT_EQ(fast_end_of(""), 0u);
    for (size_t len = 1; len <= 128; ++len) {
        EXPECT_EQ(fast_end_of(std::string(len, '\n')), 0u) << len;
    }
    EXPECT_EQ(fast_end_of(std::string("\n").append(128, 'x')), 1u);
    EXPECT_EQ(fast_end_of(std::string("x").append(128, '\n')), 0u);
    // A newline at exactly L - 129, and only newlines after it.
    const std::string at = std::string(50, 'x') + "\n" + std::string(128, '\n');
    EXPECT_EQ(fast_end_of(at), at.size() - 128);
    // No newline before the last 128 bytes.
    EXPECT_EQ(fast_end_of(std::string(1000, 'x') + std::string(128, '\n')), 0u);
    // No final newline: the last row stays in the tail.
    const std::string rows = std::string(300, 'x') + "\n" + std::string(200, 'y');
    EXPECT_EQ(fast_end_of(rows), 301u);
}

// Small inputs, cut after every row: a few bytes, the 128-byte margin, one
// chunk; with and without a final newline.
TEST(FastPathDifferential, SmallInputsOfEverySize) {
    std::mt19937_64 rng(1);
    const auto stations = stations_of_lengths(rng, every_length_to(40), false);
    const std::string rows = random_rows(rng, stations, 60);
    for (size_t cut = 0; cut <= rows.size(); ++cut) {
        if (cut == 0 || rows[cut - 1] == '\n') {
            expect_same_as_scalar(rows.substr(0, cut));
        }
    }
    // Without a final newline.
    expect_same_as_scalar(rows.substr(0, rows.size() - 1));
}

// Many chunks: names of 0 to 100 bytes with UTF-8 letters and arbitrary
// bytes, rows straddling every chunk boundary.
TEST(FastPathDifferential, ManyChunksAllNameLengths) {
    std::mt19937_64 rng(2);
    auto stations = stations_of_lengths(rng, every_length_to(100), true);
    for (size_t len : {7, 8, 15, 16, 23, 24, 31, 32}) {
        for (int i = 0; i < 3; ++i) stations.push_back(random_name(rng, len, i == 0));
    }
    expect_same_as_scalar(random_rows(rng, stations, 600000));
}

// 10,000 distinct stations, and names that share a fold (32-byte names that
// differ only by the order of their last two 8-byte groups).
TEST(FastPathDifferential, ManyStationsAndSharedFolds) {
    std::mt19937_64 rng(3);
    std::vector<size_t> lengths;
    for (int i = 0; i < 10000; ++i) lengths.push_back(1 + rng() % 100);
    auto stations = stations_of_lengths(rng, lengths, false);
    for (int i = 0; i < 200; ++i) {
        const std::string head = random_name(rng, 16, false), a = random_name(rng, 8, false),
                          b = random_name(rng, 8, false);
        stations.push_back(head + a + b);
        stations.push_back(head + b + a);
    }
    std::sort(stations.begin(), stations.end());
    stations.erase(std::unique(stations.begin(), stations.end()), stations.end());
    const std::string data = random_rows(rng, stations, 400000);
    expect_same_as_scalar(data);
    EXPECT_EQ(fast_totals(data, 2).size(), stations.size());
}

// Rows placed on the chunk boundaries: a claim on a row's first byte, a claim
// on a newline, and a row longer than a chunk (chunks inside it scan nothing).
TEST(FastPathDifferential, ChunkBoundaries) {
    auto row_ending_at = [](size_t size_so_far, size_t newline_at) {
        // One row "<name>;1.5\n" whose newline lands at offset newline_at.
        const size_t len = newline_at + 1 - size_so_far;
        return std::string(len - 5, 'n') + ";1.5\n";
    };
    std::mt19937_64 rng(4);
    const std::vector<std::string> stations = {"Oslo", "Lima", "Cusco", "Tromsø"};
    for (size_t newline_at : {CHUNK_BYTES - 1, CHUNK_BYTES, CHUNK_BYTES + 1}) {
        std::string data = random_rows(rng, stations, 100000);
        data += row_ending_at(data.size(), newline_at);
        data += random_rows(rng, stations, 300000);
        SCOPED_TRACE(newline_at);
        expect_same_as_scalar(data);
    }
    std::string data = random_rows(rng, stations, 1000);
    data += std::string(3 * CHUNK_BYTES, 'L') + ";-9.9\n";
    data += random_rows(rng, stations, 1000);
    expect_same_as_scalar(data);
}

// Whatever the bytes, every run ends and no read leaves the input (the
// buffer is exactly the input's size; the sanitizer build checks it).
TEST(FastPathRobustness, MalformedInputsEnd) {
    std::mt19937_64 rng(5);
    std::vector<std::string> inputs = {
        std::string(1000, 'x'),                      // no separator, no newline
        std::string(1000, 'x') + "\n" + std::string(200, 'y'),
        std::string(5000, ';'),
        std::string(5000, '\n'),
        std::string(5000, '\0'),
        std::string(4096, 'z') + std::string(300, '\n'),  // a row without a separator before fast_end
    };
    std::string crlf, no_point, long_fields;
    for (int i = 0; i < 2000; ++i) {
        crlf += "Zürich;" + temperature_text(static_cast<int>(rng() % 1999) - 999) + "\r\n";
        no_point += "Oslo;12\nLima;;\n-;-\n";
        long_fields += "a;123456789012345.6789\n";
    }
    inputs.push_back(crlf);
    inputs.push_back(no_point);
    inputs.push_back(long_fields);
    for (int i = 0; i < 40; ++i) {
        // Random bytes with sparse, then dense, newlines and separators.
        std::string junk(1 + rng() % 20000, '\0');
        const unsigned density = 2 + i % 20;
        for (char& c : junk) {
            const uint64_t r = rng();
            c = r % density == 0 ? '\n' : r % density == 1 ? ';' : static_cast<char>(r >> 8);
        }
        inputs.push_back(junk);
    }
    for (const std::string& data : inputs) {
        for (unsigned workers : {1u, 3u}) {
            (void)fast_report(data, workers);
        }
    }
}

// Malformed rows across several chunks, the input ending at an inaccessible
// page: every run ends and reads nothing past the input; and since chunks are
// claimed at fixed offsets and each is scanned by one worker, the totals do
// not depend on the number of workers, whatever the rows.
TEST(FastPathRobustness, MalformedChunksAgainstAGuardPage) {
    std::mt19937_64 rng(8);
    const std::vector<std::string> stations = {"Oslo", "Tromsø", "abcdefghijklmnopq", "", "Valparaíso de Chile"};
    const std::string junk_bytes = std::string("-.0123456789;;\r\n\0x\xC3\xFF", 21);
    std::string data;
    while (data.size() < 3 * CHUNK_BYTES + 4321) {
        const std::string& name = stations[rng() % stations.size()];
        const std::string field = temperature_text(static_cast<int>(rng() % 1999) - 999);
        switch (rng() % 8) {
            case 0: data.append(name).append(";").append(field).append("\r\n"); break;
            case 1: data.append(name).append("\n"); break;  // no separator
            case 2: data.append(name).append(";").append(name).append(";\n"); break;  // two separators
            case 3:
                for (uint64_t n = rng() % 40; n > 0; --n) data += junk_bytes[rng() % junk_bytes.size()];
                break;
            case 4:
                if (rng() % 64 == 0) data.append(100000 + rng() % 100000, 'L');  // a row over many words
                break;
            default: data.append(name).append(";").append(field).append("\n"); break;
        }
    }
    data += "Oslo;1";  // ends inside a field
    const GuardedInput guarded(data);
    const TotalsMap one = fast_totals(guarded.input(), 1);
    for (unsigned workers : {2u, 3u, 8u}) {
        EXPECT_TRUE(fast_totals(guarded.input(), workers) == one) << workers << " workers";
    }
}

}  // namespace
