// The two temperature parsers: the branch-free decoder of the fast path and
// the byte-by-byte tail parser.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/station_table.h"
#include "engine/tail_parser.h"
#include "engine/temperature.h"
#include "support.h"

namespace {

// Every value of the input's range in its form, and the two-digit forms with
// a leading zero, each followed by a newline and arbitrary bytes: the value
// and the next row's offset.
TEST(DecodeTemperature, EveryFieldWithAnyFollowingBytes) {
    std::mt19937_64 rng(7);
    auto check = [&](const std::string& field, int expected) {
        for (int trial = 0; trial < 4; ++trial) {
            std::string buf = ";" + field + "\n";
            while (buf.size() < 16) buf += static_cast<char>(trial == 0 ? '\n' : rng());
            const auto* base = reinterpret_cast<const unsigned char*>(buf.data());
            const DecodedTemperature d = decode_temperature(base, 0);
            ASSERT_EQ(d.value, expected) << field;
            ASSERT_EQ(d.next, field.size() + 2) << field;
        }
    };
    for (int t = -999; t <= 999; ++t) {
        check(temperature_text(t), t);
        const int m = t < 0 ? -t : t;
        if (m < 100) {  // 05.0, -05.0
            check((t < 0 ? "-0" : "0") + temperature_text(m), t);
        }
    }
    check("-0.0", 0);
}

int tail_value(const std::string& field) {
    const std::string row = "x;" + field + "\n";
    const OwnedInput owned(row);
    StationTable table = create_table();
    RowCursor cursor{owned.input(), 0, owned.input().len};
    parse_row_scalar(cursor, table);
    EXPECT_EQ(cursor.pos, row.size()) << field;
    std::vector<StationRecord> records;
    collect_table(table, records);
    release_table(table);
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? 0 : records[0].min;
}

TEST(TailParser, FieldForms) {
    const std::pair<const char*, int> cases[] = {
        {"-99.9", -999}, {"99.9", 999}, {"0.0", 0}, {"-0.0", 0}, {"5.0", 50},  {"-5.3", -53},
        {".5", 5},       {"-.5", -5},   {"05.0", 50}, {"12.3", 123}, {"-12.3", -123},
    };
    for (const auto& [field, expected] : cases) {
        EXPECT_EQ(tail_value(field), expected) << field;
    }
}

// A last row without its newline, an empty name, long names next to their
// 15-byte prefix: parsed to the end of the input and reported as the rows say.
TEST(TailParser, WholeInputs) {
    const std::pair<std::string, std::string> cases[] = {
        {"a;1.0\nb;2.5", "{a=1.0/1.0/1.0, b=2.5/2.5/2.5}\n"},
        {";1.0\n;-3.0\n", "{=-3.0/-1.0/1.0}\n"},
        {"abcdefghijklmno;1.0\nabcdefghijklmnop;2.0\nabcdefghijklmnop;4.0\nabcdefghijklmno;3.0\n",
         "{abcdefghijklmno=1.0/2.0/3.0, abcdefghijklmnop=2.0/3.0/4.0}\n"},
        {"", "{}\n"},
    };
    for (const auto& [data, expected] : cases) {
        EXPECT_EQ(scalar_report(data), expected) << data;
    }
}

// Rows that break the format, at the very end of the input: parsing ends and
// reads nothing past the input (the buffer is exactly the input's size, which
// AddressSanitizer checks).
TEST(TailParser, MalformedLastRowsEndWithinTheInput) {
    const std::string cases[] = {
        "no separator", "x;", "x;-", "x;12", "x;12.", "x;-.", ";", "a;1.0\nb", "a;1.0\nb;9", "x;1.0\r\ny;2.0\r\n",
        std::string("x;\0\0\0", 5),
    };
    for (const std::string& data : cases) {
        const OwnedInput owned(data);
        StationTable table = create_table();
        RowCursor cursor{owned.input(), 0, owned.input().len};
        int rows = 0;
        while (cursor.pos < cursor.end) {
            parse_row_scalar(cursor, table);
            ASSERT_LT(++rows, 100) << data;
        }
        release_table(table);
    }
}

}  // namespace
