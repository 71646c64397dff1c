// Merge, order, rounding and the report text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "results/report.h"
#include "results/utf8.h"
#include "support.h"

namespace {

TEST(Merge, OneEntryPerStationAcrossLists) {
    const RecordLists lists = {
        {record("Oslo", -37, -37, -37, 1), record("Lima", 100, 300, 200, 2)},
        {},
        {record("Oslo", 12, 30, 18, 2)},
        {record("Oslo", -50, -50, -50, 1)},
    };
    const TotalsMap totals = merged_totals(lists);
    ASSERT_EQ(totals.size(), 2u);
    const Totals& oslo = totals.at("Oslo");
    EXPECT_EQ(oslo.min, -50);
    EXPECT_EQ(oslo.max, 18);
    EXPECT_EQ(oslo.sum, -57);
    EXPECT_EQ(oslo.count, 4u);
}

// Counts beyond 2^32 in all: the merged count and the mean stay right.
TEST(Merge, CountsBeyond32Bits) {
    const uint64_t three_billion = 3000000000u;
    const RecordLists lists = {
        {record("x", 10, 20 * static_cast<int64_t>(three_billion), 30, three_billion)},
        {record("x", 10, 20 * static_cast<int64_t>(three_billion), 30, three_billion)},
    };
    EXPECT_EQ(report_text(merged_totals(lists)), "{x=1.0/2.0/3.0}\n");
}

// Counts up to MAX_STATION_ROWS merge exactly; past it, or past 64 bits of
// count or sum, a merge throws rather than wraps, and merge_totals leaves
// its target as it was. too_many_rows says which totals a run cannot trust.
TEST(Merge, RefusesWhatWouldOverflow) {
    const uint64_t half = MAX_STATION_ROWS / 2;
    const int64_t int64_max = std::numeric_limits<int64_t>::max();
    const uint64_t uint64_max = std::numeric_limits<uint64_t>::max();
    struct Case {
        Record a, b;
        bool fits;
    };
    const Case cases[] = {
        {record("x", 999, 999 * static_cast<int64_t>(half), 999, half),
         record("x", 999, 999 * static_cast<int64_t>(MAX_STATION_ROWS - half), 999, MAX_STATION_ROWS - half), true},
        {record("x", 0, 0, 0, half), record("x", 0, 0, 0, MAX_STATION_ROWS - half + 1), false},
        {record("x", 0, 0, 0, uint64_max), record("x", 0, 0, 0, 1), false},  // the count wraps to 0
        {record("x", 0, int64_max, 0, 1), record("x", 0, int64_max, 0, 1), false},
        {record("x", 0, -int64_max, 0, 1), record("x", 0, -int64_max, 0, 1), false},
    };
    for (const Case& c : cases) {
        const RecordLists lists = {{c.a}, {c.b}};
        TotalsMap into = merged_totals({{c.a}});
        const TotalsMap before = into;
        const TotalsMap from = merged_totals({{c.b}});
        if (c.fits) {
            const TotalsMap merged = merged_totals(lists);
            EXPECT_EQ(merged.at("x").count, MAX_STATION_ROWS);
            EXPECT_EQ(merged.at("x").sum, 999 * static_cast<int64_t>(MAX_STATION_ROWS));
            EXPECT_FALSE(too_many_rows(merged));
            merge_totals(into, from);
            EXPECT_TRUE(into == merged);
        } else {
            EXPECT_THROW(merged_totals(lists), std::overflow_error) << c.a.second.count << " + " << c.b.second.count;
            EXPECT_THROW(merge_totals(into, from), std::overflow_error);
            EXPECT_TRUE(into == before);
        }
    }
    EXPECT_TRUE(too_many_rows(merged_totals({{record("y", 0, 0, 0, 1), record("x", 0, 0, 0, MAX_STATION_ROWS + 1)}})));
}

// Report order: UTF-16 code units of the lossy decoding, prefix first, no
// case folding; supplementary characters before U+E000..U+FFFF; ill-formed
// bytes as U+FFFD, before U+FFFF; the empty name first.
TEST(Report, Order) {
    using Names = std::vector<std::string>;
    const std::pair<Names, Names> cases[] = {
        {{"Z", "a", "Ab", "Abc"}, {"Ab", "Abc", "Z", "a"}},
        {{"x\xEF\xBC\xA1", "x\xF0\x9F\x98\x80"}, {"x\xF0\x9F\x98\x80", "x\xEF\xBC\xA1"}},
        {{"x\xEF\xBF\xBF", "x\xFF", "x\xFE"}, {"x\xEF\xBF\xBD", "x\xEF\xBF\xBD", "x\xEF\xBF\xBF"}},
        {{"b", "", "a"}, {"", "a", "b"}},
        {{"one"}, {"one"}},
    };
    for (const auto& [names, expected] : cases) {
        RecordLists lists(1);
        for (const std::string& n : names) lists[0].push_back(record(n, 0, 0, 0, 1));
        std::string line = "{";
        for (const std::string& n : expected) line += (line.size() > 1 ? ", " : "") + n + "=0.0/0.0/0.0";
        EXPECT_EQ(report_text(merged_totals(lists)), line + "}\n");
    }
}

// x FE and x FF decode alike (U+FFFD) and keep their byte order; x U+FFFF
// comes after both. Three entries, none merged into another.
TEST(Report, FeFfAndFfffAreThreeEntriesInByteOrderOfTheirKeys) {
    const RecordLists lists = {{record("x\xEF\xBF\xBF", 30, 30, 30, 1), record("x\xFF", 20, 20, 20, 1),
                                record("x\xFE", 10, 10, 10, 1)}};
    EXPECT_EQ(report_text(merged_totals(lists)),
              "{x\xEF\xBF\xBD=1.0/1.0/1.0, x\xEF\xBF\xBD=2.0/2.0/2.0, x\xEF\xBF\xBF=3.0/3.0/3.0}\n");
}

// Lossy decoding: maximal subparts each give one U+FFFD.
TEST(Report, LossyDecoding) {
    const std::pair<std::string, std::string> cases[] = {
        {"x\xE2\x82", "x\xEF\xBF\xBD"},
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"\xE0\x9F\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"S\xC3\xA3o Paulo", "S\xC3\xA3o Paulo"},
        {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& [bytes, expected] : cases) {
        std::string out;
        append_lossy_utf8(out, bytes);
        EXPECT_EQ(out, expected);
    }
}

// Means by the report's double operations: exact halves, halves whose double
// quotients are inexact, means just below zero (never -0.0).
TEST(Report, Rounding) {
    struct Case {
        int64_t sum;
        uint64_t count;
        const char* mean;
    };
    const Case cases[] = {
        {5, 2, "0.3"},   {-5, 2, "-0.2"}, {33, 6, "0.5"},    {-21, 6, "-0.4"}, {-1, 2, "0.0"},
        {-1, 3, "0.0"},  {-999, 1, "-99.9"}, {999, 1, "99.9"}, {0, 7, "0.0"},  {-5, 1, "-0.5"},
        {2, 3, "0.1"},   {-2, 3, "-0.1"}, {15, 10, "0.2"},  {-15, 10, "-0.1"},
    };
    for (const Case& c : cases) {
        const RecordLists lists = {{record("s", -999, c.sum, 999, c.count)}};
        EXPECT_EQ(report_text(merged_totals(lists)), std::string("{s=-99.9/") + c.mean + "/99.9}\n")
            << c.sum << "/" << c.count;
    }
}

// A mean at the edge of the 64-bit range: the rounding saturates at the
// largest value instead of overflowing, and the text is the exact value of
// the double it is, rounded to one digit.
TEST(Report, MeanOfTheLargestSum) {
    const Totals totals{.sum = std::numeric_limits<int64_t>::max(), .count = 1, .min = 0, .max = 0};
    EXPECT_EQ(report_values(totals).mean, std::numeric_limits<int64_t>::max());
    const RecordLists lists = {{record("s", 0, std::numeric_limits<int64_t>::max(), 0, 1)}};
    EXPECT_EQ(report_text(merged_totals(lists)), "{s=0.0/922337203685477632.0/0.0}\n");
}

TEST(Report, ValueTexts) {
    const std::pair<int64_t, const char*> texts[] = {
        {-999, "-99.9"}, {-5, "-0.5"}, {0, "0.0"}, {999, "99.9"}, {12345, "1234.5"}, {-10, "-1.0"},
    };
    for (const auto& [k, text] : texts) {
        std::string out;
        append_tenths(out, k);
        EXPECT_EQ(out, text);
    }
    // Every value around those of readings, as printf gives it.
    for (int64_t k = -2500; k <= 2500; ++k) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "%s%lld.%lld", k < 0 ? "-" : "", static_cast<long long>(std::llabs(k) / 10),
                      static_cast<long long>(std::llabs(k) % 10));
        char out[TENTHS_TEXT_BYTES];
        ASSERT_EQ(std::string(out, put_tenths(out, k)), expected) << k;
    }
}

// The report written in pieces, made by 1, 2 or 3 threads, is the stations'
// entries (each the report of its station alone) joined in the map's order,
// for no stations, for fewer than a piece holds and for several pieces; each
// piece is written whole, in order.
TEST(Report, WrittenInPiecesByAnyThreads) {
    for (const size_t stations : {size_t{0}, size_t{5}, size_t{50000}}) {
        RecordLists lists(1);
        for (size_t i = 0; i < stations; ++i) {
            lists[0].push_back(record(std::to_string(i * 7919 % 100003) + "s", -static_cast<int32_t>(i % 999),
                                      static_cast<int64_t>(i), static_cast<int32_t>(i % 999), 1 + i % 3));
        }
        const TotalsMap totals = merged_totals(lists);
        std::string expected = "{";
        for (const auto& [name, t] : totals) {
            TotalsMap alone;
            alone.try_emplace(name, t);
            const std::string line = report_text(alone);
            expected += (expected.size() > 1 ? ", " : "") + line.substr(1, line.size() - 3);
        }
        expected += "}\n";
        for (unsigned threads : {1u, 2u, 3u}) {
            std::string written;
            size_t pieces = 0;
            write_report(totals, [&](std::string_view piece) { written += piece, ++pieces; }, threads);
            EXPECT_EQ(written, expected) << stations << " stations, " << threads << " threads";
            EXPECT_LE(pieces, 3 + stations / 10000) << "pieces of thousands of stations";
        }
    }
}

TEST(Report, WholeLines) {
    EXPECT_EQ(report_text({}), "{}\n");
    const RecordLists lists = {
        {record("Ab", 10, 30, 20, 2), record("a", -5, -5, -5, 1), record("x=/, {}", 1, 1, 1, 1)},
    };
    EXPECT_EQ(report_text(merged_totals(lists)), "{Ab=1.0/1.5/2.0, a=-0.5/-0.5/-0.5, x=/, {}=0.1/0.1/0.1}\n");
}

// The well-formed prefix of `bytes`, decode_utf8_step by step.
size_t valid_prefix_by_steps(std::string_view bytes) {
    size_t n = 0;
    while (n < bytes.size()) {
        const Utf8Step step = decode_utf8_step(bytes.substr(n));
        if (!step.valid) break;
        n += step.length;
    }
    return n;
}

}  // namespace

// valid_utf8_prefix against decode_utf8_step, one step at a time: each
// sequence, well-formed or not (cut, overlong, a surrogate, past U+10FFFF),
// after 0 to 12 ASCII bytes and before 0 to 9, so that it lies anywhere in
// the 8 bytes read at once and in the copy of the last ones. With `enough`,
// the length is at least enough bytes of the whole one, or all of it, and
// never past it.
TEST(Report, ValidUtf8PrefixWhereverASequenceLies) {
    const std::string sequences[] = {
        "\xC3\xA3",     "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF",
        "\xE2\x82",     "\xC0\x80",     "\xC2",             "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x9F\x80",
        "\xF0\x8F\xBF\xBF", "\x80",     "\xFF",             "\xF0\x9F\x98", "\xC3\x28",         "\xE2\x28\xA1",
    };
    for (const std::string& sequence : sequences) {
        for (size_t before = 0; before <= 12; ++before) {
            for (size_t after = 0; after <= 9; ++after) {
                const std::string bytes = std::string(before, 'a') + sequence + std::string(after, 'z');
                const size_t whole = valid_prefix_by_steps(bytes);
                SCOPED_TRACE(testing::PrintToString(bytes));
                EXPECT_EQ(valid_utf8_prefix(bytes), whole);
                for (size_t enough = 0; enough <= bytes.size(); ++enough) {
                    const size_t some = valid_utf8_prefix(bytes, enough);
                    EXPECT_LE(some, whole);
                    EXPECT_TRUE(some >= enough || some == whole) << enough;
                    EXPECT_EQ(valid_prefix_by_steps(bytes.substr(0, some)), some) << enough;
                }
            }
        }
    }
}

// Names of many sequences, well-formed ones of every length and now and then
// an ill-formed one, whose length puts their end and each fault anywhere
// around the 64-byte blocks that a vector check takes at once: the prefix is
// the one decode_utf8_step finds, step by step.
TEST(Report, ValidUtf8PrefixOfLongMixedNames) {
    const std::string good[] = {"a", "z", "\xC3\xA9", "\xCE\xB1", "\xE3\x81\x82", "\xE2\x82\xAC", "\xED\x9F\xBF",
                                "\xEF\xBF\xBF", "\xF0\x90\x8C\xB6", "\xF4\x8F\xBF\xBF", "\xC2\x80", "\xE0\xA0\x80"};
    const std::string bad[] = {"\x80", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
                               "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xC3", "\xE3\x81", "\xF0\x90\x8C",
                               "\xC3\xC3", "\xE3\x81\x82\x80", "\xC3\xA9\x80"};
    uint64_t state = 0x9E3779B97F4A7C15u;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string name;
        const size_t target = next() % 200;
        while (name.size() < target) name += good[next() % std::size(good)];
        if (next() % 3 == 0) name.insert(next() % (name.size() + 1), bad[next() % std::size(bad)]);
        if (next() % 4 == 0) name.resize(next() % (name.size() + 1));  // cut, perhaps within a sequence
        SCOPED_TRACE(testing::PrintToString(name));
        const size_t whole = valid_prefix_by_steps(name);
        ASSERT_EQ(valid_utf8_prefix(name), whole);
        ASSERT_EQ(is_valid_utf8(name), whole == name.size());
        const size_t some = valid_utf8_prefix(name, 8);
        ASSERT_TRUE(some >= 8 || some == whole);
        ASSERT_EQ(valid_prefix_by_steps(std::string_view(name).substr(0, some)), some);
    }
}
