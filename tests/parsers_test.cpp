// The two readings of a temperature field and of a row: the fast path's
// table of fields, and the byte-at-a-time row parser, which must agree on
// every field.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "engine/chunk_scanner.h"
#include "engine/field_table.h"
#include "engine/row_parser.h"
#include "support.h"

namespace {

// Every value of the input's range in its form, and the two-digit forms with
// a leading zero, each ending with a newline, or a carriage return and a
// newline, after arbitrary bytes (the end of a name): the value, no mismatch;
// a carriage return is a mismatch to the reader that takes none.
TEST(ReadField, EveryFieldAfterAnyBytes) {
    std::mt19937_64 rng(7);
    auto check = [&](const std::string& field, int expected) {
        for (int trial = 0; trial < 8; ++trial) {
            const bool carriage_return = trial % 2 == 1;
            std::string buf;
            while (buf.size() < 8) buf += static_cast<char>(trial < 2 ? ';' : rng());
            buf += ";" + field + (carriage_return ? "\r\n" : "\n");
            const auto* line_end = reinterpret_cast<const unsigned char*>(buf.data()) + buf.size() - 1;
            const FieldReading read = read_field<true>(line_end);
            ASSERT_EQ(read.mismatch, 0u) << quote_bytes(buf);
            ASSERT_EQ(read.value, expected) << quote_bytes(buf);
            const FieldReading strict = read_field<false>(line_end);
            if (carriage_return) {
                ASSERT_NE(strict.mismatch, 0u) << quote_bytes(buf);
            } else {
                ASSERT_EQ(strict.mismatch, 0u) << quote_bytes(buf);
                ASSERT_EQ(strict.value, expected) << quote_bytes(buf);
            }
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

// Rows and what the byte-at-a-time parser makes of them: the name's length,
// the temperature, where the next row starts, or what is wrong.
TEST(RowParser, AcceptedAndMalformedRows) {
    struct Case {
        std::string row;
        RowFault fault;
        uint64_t name_len;
        int32_t tenths;
        uint64_t next;
    };
    const Case cases[] = {
        {"Oslo;-3.7\n", RowFault::none, 4, -37, 10},
        {"Oslo;99.9\nx", RowFault::none, 4, 999, 10},
        {";-99.9\n", RowFault::none, 0, -999, 7},
        {"a;05.0\n", RowFault::none, 1, 50, 7},
        {"a;-0.0\n", RowFault::none, 1, 0, 7},
        {"a;1.5\r\nb", RowFault::none, 1, 15, 7},
        {"a;1.5", RowFault::none, 1, 15, 5},    // the end of the input ends the row
        {"a;1.5\r", RowFault::none, 1, 15, 6},  // ... also after a carriage return
        {"O\rslo;1.5\n", RowFault::none, 5, 15, 10},
        {"\n", RowFault::empty_line, 0, 0, 1},
        {"Oslo 3.1\nx", RowFault::no_separator, 8, 0, 9},
        {"Oslo", RowFault::no_separator, 4, 0, 4},
        {"a;\n", RowFault::no_temperature, 1, 0, 3},
        {"a;+1.5\n", RowFault::plus_sign, 1, 0, 7},
        {"a;123.4\n", RowFault::too_many_digits, 1, 0, 8},
        {"a;12\n", RowFault::no_point, 1, 0, 5},
        {"a;12\r\n", RowFault::no_point, 1, 0, 6},
        {"a;1.\n", RowFault::no_fraction, 1, 0, 5},
        {"a;1.25\n", RowFault::long_fraction, 1, 0, 7},
        {"a;1.5\rb;2.5\n", RowFault::lone_carriage_return, 1, 0, 12},
        {"a; 1.5\n", RowFault::stray_byte, 1, 0, 7},
        {"a;1.5 \n", RowFault::after_temperature, 1, 0, 7},
        {"a;.5\n", RowFault::no_integer_digit, 1, 0, 5},
        {"a;-.5\n", RowFault::no_integer_digit, 1, 0, 6},
        {"a;-\n", RowFault::no_temperature, 1, 0, 4},
        {"a;1,5\n", RowFault::stray_byte, 1, 0, 6},
        {"a;1.5;\n", RowFault::after_temperature, 1, 0, 7},
        {std::string("a;1\0.5\n", 7), RowFault::stray_byte, 1, 0, 7},
        {"a;--1.5\n", RowFault::stray_byte, 1, 0, 8},
    };
    for (const Case& c : cases) {
        const OwnedInput owned(c.row);
        const ParsedRow row = parse_row(owned.input().base, 0, owned.input().len);
        EXPECT_EQ(row.fault, c.fault) << c.row;
        EXPECT_EQ(row.name_len, c.name_len) << c.row;
        if (c.fault == RowFault::none) {
            EXPECT_EQ(row.tenths, c.tenths) << c.row;
        }
        EXPECT_EQ(row.next, c.next) << c.row;
    }
}

// Every field of up to six bytes over the bytes that matter to the form (and
// a few that look like them) after a name and ';', ending with a newline; and
// fields of 7 to 14 bytes that end like an accepted one (too long, whatever
// the bytes before them): the fast
// path finds the rows well formed exactly when the byte-at-a-time parser
// does, and then reads the same value.
void fast_path_and_parser_agree_on_every_short_field() {
    StationTable table = create_table(TEST_KEY);
    uint64_t accepted = 0, fields = 0;
    const auto agree = [&](const std::string& field) {
        const std::string row = "ab;" + field + "\n";
        const Reading reading = byte_at_a_time(row);
        // The scan's allowances around the row, the one before it of
        // separators, which an accepted field starts with.
        const std::string padded =
            std::string(SCAN_UNDERREAD_BYTES, ';') + row + std::string(SCAN_OVERREAD_BYTES, '\n');
        const auto* p = reinterpret_cast<const unsigned char*>(padded.data()) + SCAN_UNDERREAD_BYTES;
        if (++fields % 20000 == 0) {  // malformed rows make new names: a fresh table now and then
            release_table(table);
            table = create_table(TEST_KEY);
        }
        const ScannedRows scanned = scan_rows(table, p, 0, row.size() - 1);
        ASSERT_EQ(scanned.well_formed, reading.fault == RowFault::none) << "field " << quote_bytes(field);
        if (scanned.well_formed) {
            ++accepted;
            ASSERT_EQ(scanned.rows, 1u) << quote_bytes(field);
            const ParsedRow parsed = parse_row(p, 0, row.size());
            ASSERT_EQ(read_field<true>(p + row.size() - 1).value, parsed.tenths) << quote_bytes(field);
        }
    };
    const std::string alphabet = std::string("0159.-\r\n;+ \0/:", 14);
    const size_t n = alphabet.size();
    for (size_t len = 0; len <= 6; ++len) {
        std::vector<size_t> digit(len, 0);
        for (;;) {
            std::string field;
            for (size_t k = 0; k < len; ++k) field += alphabet[digit[k]];
            agree(field);
            if (::testing::Test::HasFatalFailure()) return;
            size_t k = 0;
            while (k < len && ++digit[k] == n) digit[k++] = 0;
            if (k == len) break;
        }
    }
    // Over the digits 0, 1, 5 and 9: 4 * 4 fields d.d and -d.d, 16 * 4 fields
    // dd.d and -dd.d, each with and without a carriage return.
    EXPECT_EQ(accepted, 2u * (16 + 64 + 16 + 64));
    for (const char* tail : {"1.5", "-1.5", "12.5", "-12.5", "1.5\r"}) {
        for (size_t before = 7 - std::strlen(tail); before + std::strlen(tail) <= 14; ++before) {
            for (const char fill : {'0', '9', '-', '.', 'x', '\r'}) {
                agree(std::string(before, fill) + tail);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
    release_table(table);
}

// The same with every scanner.
TEST(RowForms, FastPathAndParserAgreeOnEveryShortField) {
    for_each_scan_kernel([](const char* kernel) {
        SCOPED_TRACE(kernel);
        fast_path_and_parser_agree_on_every_short_field();
    });
}

}  // namespace
