// Strict input: every malformed row ends the run with its line and offset,
// wherever it lies and however many workers read the file; the earliest one
// wins; carriage returns before newlines are read like newlines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/chunk_scanner.h"
#include "support.h"

namespace {

struct BadRow {
    const char* what;
    std::string row;  // without its newline
    RowFault fault;
    std::string reason;
};

const BadRow bad_rows[] = {
    {"no separator", "Oslo 3.1", RowFault::no_separator, "no ';' before the line end"},
    {"no point", "Oslo;12", RowFault::no_point, "no '.' in the temperature"},
    {"two fractional digits", "Oslo;1.25", RowFault::long_fraction,
     "more than one digit after the temperature's point"},
    {"plus sign", "Oslo;+1.5", RowFault::plus_sign, "a '+' before the temperature"},
    {"space before the value", "Oslo; 1.5", RowFault::stray_byte, "a space has no place in a temperature"},
    {"decimal comma", "Oslo;1,5", RowFault::stray_byte, "',' (0x2C) has no place in a temperature"},
    {"space after the value", "Oslo;1.5 ", RowFault::after_temperature, "a space after the temperature"},
    {"lone carriage return", "Oslo;1.5\rLima;2.5", RowFault::lone_carriage_return,
     "a carriage return without a newline after it"},
    {"empty line", "", RowFault::empty_line, "empty line"},
    {"NUL bytes", std::string("Oslo;\0\0\0", 8), RowFault::stray_byte, "'\\x00' has no place in a temperature"},
    {"out of range", "Oslo;123.4", RowFault::too_many_digits,
     "more than two digits before the point; temperatures run from -99.9 to 99.9"},
    {"no integer digit", "Oslo;.5", RowFault::no_integer_digit, "no digit before the temperature's point"},
};

std::string good_rows(std::mt19937_64& rng, size_t bytes) {
    static const std::vector<std::string> stations = {"Tromsø", "Lima", "Valparaíso de Chile", "", "São Paulo"};
    std::string rows;
    while (rows.size() < bytes) rows += random_rows(rng, stations, 1);
    return rows;
}

// Where a malformed row goes: among rows in the middle of a chunk; starting
// in one chunk and ending in the next; last in the file, without a newline.
enum class Place { middle, across_chunks, last };

// The file, and the line and offset of its malformed row.
struct Placed {
    std::string data;
    uint64_t line;
    uint64_t offset;
};

Placed place(std::mt19937_64& rng, const BadRow& bad, Place where) {
    std::string before = good_rows(rng, where == Place::middle ? CHUNK_BYTES + 70000 : 2 * CHUNK_BYTES - 200);
    if (where == Place::across_chunks) {
        // A last good row long enough that the malformed row starts 3 bytes
        // before the boundary of the second and third chunks, and ends after it.
        before += std::string(2 * CHUNK_BYTES - 3 - before.size() - 5, 'f') + ";1.0\n";
    }
    const uint64_t line = static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    std::string data = before;
    const uint64_t offset = data.size();
    if (where == Place::last && !bad.row.empty()) {
        data += bad.row;
    } else {
        data += bad.row + "\n";
        if (where != Place::last) data += good_rows(rng, 300000);
    }
    if (where == Place::across_chunks) {
        EXPECT_LT(offset, 2 * CHUNK_BYTES);
    }
    return {data, line, offset};
}

TEST(StrictInput, EveryMalformedRowIsNamedWhereverItIs) {
    std::mt19937_64 rng(21);
    for (const BadRow& bad : bad_rows) {
        for (Place where : {Place::middle, Place::across_chunks, Place::last}) {
            const Placed placed = place(rng, bad, where);
            SCOPED_TRACE(std::string(bad.what) + ", place " + std::to_string(static_cast<int>(where)));
            const Reading reading = byte_at_a_time(placed.data);
            ASSERT_EQ(reading.fault, bad.fault);
            ASSERT_EQ(reading.line, placed.line);
            ASSERT_EQ(reading.offset, placed.offset);
            for (Way mode : READ_MODES) {
                for (unsigned workers : {1u, 2u, 3u, 8u}) {
                    const AggregateResult r = aggregate_bytes(placed.data, workers, mode);
                    ASSERT_EQ(error_kind(r), ErrorKind::malformed) << mode_name(mode) << ", " << workers << " workers";
                    EXPECT_EQ(r.error->line, placed.line) << mode_name(mode) << ", " << workers;
                    EXPECT_EQ(r.error->offset, placed.offset) << mode_name(mode) << ", " << workers;
                    EXPECT_EQ(reason_of(*r.error), bad.reason);
                    EXPECT_TRUE(r.totals.empty());
                }
            }
        }
    }
}

// Malformed rows in several chunks, the latest ones first in the file's
// order of claims: whatever the number of workers and their timing, the run
// names the earliest row of the file.
TEST(StrictInput, TheEarliestMalformedRowWins) {
    std::mt19937_64 rng(22);
    std::string data;
    std::vector<uint64_t> bad_offsets;
    for (int chunk = 0; chunk < 7; ++chunk) {
        data += good_rows(rng, CHUNK_BYTES / 2);
        if (chunk >= 2) {  // one in each of the chunks from the second on, late in the chunk
            bad_offsets.push_back(data.size());
            data += "Oslo;1.25\n";
        }
        data += good_rows(rng, CHUNK_BYTES / 2);
    }
    const uint64_t line = static_cast<uint64_t>(std::count(data.begin(), data.begin() + bad_offsets[0], '\n')) + 1;
    for (Way mode : READ_MODES) {
        for (unsigned workers : {1u, 2u, 3u, 8u}) {
            for (int repeat = 0; repeat < 3; ++repeat) {
                const AggregateResult r = aggregate_bytes(data, workers, mode);
                ASSERT_EQ(error_kind(r), ErrorKind::malformed);
                EXPECT_EQ(r.error->offset, bad_offsets[0]) << mode_name(mode) << ", " << workers << " workers";
                EXPECT_EQ(r.error->line, line);
            }
        }
    }
}

// Several inputs, read different ways at once (files read by offset, a
// stream, bytes in memory): the failure named is the one of the earliest
// input, then the earliest place in it, whatever the workers and their
// timing; a failure to open an input found while reading comes after the
// malformed rows of the inputs before it. Without failures, the totals are
// those of all the rows of all the inputs.
TEST(StrictInput, SeveralInputsTheEarliestFailureWins) {
    std::mt19937_64 rng(23);
    std::vector<std::string> parts;
    for (int i = 0; i < 4; ++i) parts.push_back(good_rows(rng, CHUNK_BYTES + 1000 * i));
    parts[1].pop_back();  // no final newline: the row still ends with its input
    const std::string all = parts[0] + parts[1] + "\n" + parts[2] + parts[3];

    const MemoryFile first_file(parts[0]);
    const MemoryFile second_file(parts[1]);
    // A descriptor is read from its position; from any but the start, in
    // sequence.
    const MemoryFile stream_file("\n" + parts[2]);
    const GuardedInput memory(parts[3]);
    const auto inputs = [&] {
        ::lseek(stream_file.fd(), 1, SEEK_SET);
        return std::vector<InputSpec>{InputSpec::descriptor(first_file.fd()), InputSpec::descriptor(second_file.fd()),
                                      InputSpec::descriptor(stream_file.fd()),
                                      InputSpec::memory(memory.input().base, memory.input().len)};
    };
    for (unsigned workers : {1u, 2u, 3u, 8u}) {
        AggregateOptions options;
        options.workers = workers;
        const AggregateResult r = aggregate_inputs(inputs(), options);
        ASSERT_EQ(error_kind(r), std::nullopt) << workers;
        EXPECT_TRUE(r.totals == byte_at_a_time_totals(all)) << workers;
        EXPECT_EQ(r.rows, static_cast<uint64_t>(std::count(all.begin(), all.end(), '\n')));
    }

    // Malformed rows late in the second input and early in the fourth.
    std::string second = parts[1] + "\nOslo;1.25\n";
    std::string fourth = "Lima;1\n" + parts[3];
    const MemoryFile bad_second(second);
    const GuardedInput bad_fourth(fourth);
    const uint64_t line = static_cast<uint64_t>(std::count(second.begin(), second.end(), '\n'));
    for (unsigned workers : {1u, 2u, 3u, 8u}) {
        for (int repeat = 0; repeat < 3; ++repeat) {
            AggregateOptions options;
            options.workers = workers;
            std::vector<InputSpec> specs = inputs();
            specs[1] = InputSpec::descriptor(bad_second.fd());
            specs[3] = InputSpec::memory(bad_fourth.input().base, bad_fourth.input().len);
            AggregateResult r = aggregate_inputs(specs, options);
            ASSERT_EQ(error_kind(r), ErrorKind::malformed) << workers;
            EXPECT_EQ(r.error->input(), 1u);
            EXPECT_EQ(r.error->line, line);
            EXPECT_EQ(r.error->offset, parts[1].size() + 1);

            // A missing file after them is found before anything is read;
            // one that opens but cannot be read only when its turn comes.
            specs.push_back(InputSpec::file("/nonexistent/veltrano-test"));
            r = aggregate_inputs(specs, options);
            EXPECT_EQ(error_kind(r), ErrorKind::open);
            EXPECT_EQ(r.error->input(), 4u);
            specs.back() = InputSpec::file("/proc/self/mem");  // exists, but no read from offset 0
            r = aggregate_inputs(specs, options);
            EXPECT_EQ(error_kind(r), ErrorKind::malformed) << workers;
            EXPECT_EQ(r.error->input(), 1u);
        }
    }
}

// A skipped header is no row, whatever it holds and however long, up to the
// row bound, every way of reading and with any number of workers: the totals
// are those of the rows after it, and a malformed row's line still counts it,
// its offset the file's own. A first line past the bound is read as a row,
// too long, on line 1; a file of a header alone has no rows.
TEST(StrictInput, SkippedHeaderIsNoRow) {
    std::mt19937_64 rng(24);
    const std::string rows = good_rows(rng, 2 * CHUNK_BYTES + 5000);
    const TotalsMap expected = byte_at_a_time_totals(rows);
    const std::string bom = "\xEF\xBB\xBF";
    const std::string headers[] = {"station;temperature\n", "\n", bom + "station;temp\r\n", "Oslo;1.0\n",
                                   std::string(MAX_ROW_BYTES, 'h') + "\n"};
    for (const std::string& header : headers) {
        const std::string with_bad_row = header + rows + "Oslo;1,5\n" + rows;
        const uint64_t bad_line = static_cast<uint64_t>(std::count(rows.begin(), rows.end(), '\n')) + 2;
        for (Way mode : READ_MODES) {
            for (unsigned workers : {1u, 2u, 3u, 8u}) {
                SCOPED_TRACE(std::string(mode_name(mode)) + ", " + std::to_string(workers) + " workers, header of " +
                             std::to_string(header.size()) + " bytes");
                AggregateResult r = aggregate_bytes(header + rows, workers, mode, {}, true);
                ASSERT_EQ(error_kind(r), std::nullopt);
                EXPECT_TRUE(r.totals == expected);
                EXPECT_EQ(r.rows, bad_line - 2);
                r = aggregate_bytes(with_bad_row, workers, mode, {}, true);
                ASSERT_EQ(error_kind(r), ErrorKind::malformed);
                EXPECT_EQ(r.error->line, bad_line);
                EXPECT_EQ(r.error->offset, header.size() + rows.size());
                EXPECT_EQ(r.error->row_index, bad_line - 2);
            }
        }
    }
    for (Way mode : READ_MODES) {
        for (unsigned workers : {1u, 3u}) {
            SCOPED_TRACE(std::string(mode_name(mode)) + ", " + std::to_string(workers) + " workers");
            // With or without its newline, a first line past the bound is
            // too long, and the option just given is not hinted at.
            const std::string too_long = std::string(MAX_ROW_BYTES + 1, ';');
            for (const std::string& input : {too_long + "\n" + rows, too_long, bom + too_long}) {
                AggregateResult r = aggregate_bytes(input, workers, mode, {}, true);
                ASSERT_EQ(error_kind(r), ErrorKind::malformed);
                EXPECT_EQ(r.error->line, 1u);
                EXPECT_EQ(r.error->offset, input.compare(0, 3, bom) == 0 ? 3u : 0u);
                EXPECT_EQ(reason_of(*r.error), fault_reason(RowFault::too_long));
                EXPECT_FALSE(r.error->header_like);
            }
            AggregateResult r = aggregate_bytes("station;temperature\n" + rows, workers, mode);
            ASSERT_EQ(error_kind(r), ErrorKind::malformed);
            EXPECT_TRUE(r.error->header_like);
            r = aggregate_bytes(std::string(MAX_ROW_BYTES + 1, ';') + "\n" + rows, workers, mode);
            ASSERT_EQ(error_kind(r), ErrorKind::malformed);
            EXPECT_FALSE(r.error->header_like);
            for (const std::string& alone : {std::string("station;temperature"), bom + "h", bom, std::string(),
                                             bom + std::string(MAX_ROW_BYTES, 'h')}) {
                r = aggregate_bytes(alone, workers, mode, {}, true);
                EXPECT_EQ(error_kind(r), std::nullopt) << alone;
                EXPECT_TRUE(r.totals.empty()) << alone;
            }
        }
    }
}

// Several inputs, each with its header, read different ways at once: one
// report of the rows after the headers; a malformed row is named with the
// line of its own file.
TEST(StrictInput, SkippedHeaderOfEveryInput) {
    std::mt19937_64 rng(25);
    std::vector<std::string> parts;
    for (int i = 0; i < 3; ++i) parts.push_back(good_rows(rng, CHUNK_BYTES + 3000 * i));
    const MemoryFile first("station;temperature\n" + parts[0]);
    const MemoryFile stream_file("\nh;h\n" + parts[1] + "Oslo;1.25\n");
    const GuardedInput memory("h\n" + parts[2]);
    for (unsigned workers : {1u, 2u, 3u, 8u}) {
        ::lseek(stream_file.fd(), 1, SEEK_SET);  // from past its start: read in sequence
        AggregateOptions options;
        options.workers = workers;
        options.skip_header = true;
        const std::vector<InputSpec> inputs{InputSpec::descriptor(first.fd()),
                                            InputSpec::memory(memory.input().base, memory.input().len),
                                            InputSpec::descriptor(stream_file.fd())};
        AggregateResult r = aggregate_inputs({inputs[0], inputs[1]}, options);
        ASSERT_EQ(error_kind(r), std::nullopt) << workers;
        EXPECT_TRUE(r.totals == byte_at_a_time_totals(parts[0] + parts[2])) << workers;
        r = aggregate_inputs(inputs, options);
        ASSERT_EQ(error_kind(r), ErrorKind::malformed) << workers;
        EXPECT_EQ(r.error->input(), 2u);
        EXPECT_EQ(r.error->line, static_cast<uint64_t>(std::count(parts[1].begin(), parts[1].end(), '\n')) + 2);
        EXPECT_EQ(r.error->offset, 4 + parts[1].size());  // of the stream, from where it was read
    }
}

// Rows ending with a carriage return and a newline, all of them or some,
// give exactly the report of the same rows ending with a newline: names of
// every length, many chunks, every way of reading, any number of workers.
TEST(StrictInput, CarriageReturnsBeforeNewlinesReadAsNewlines) {
    std::mt19937_64 rng(23);
    std::vector<std::string> stations;
    for (size_t len = 0; len <= 64; ++len) stations.push_back(random_name(rng, len, true));
    std::string lf = random_rows(rng, stations, 300000);
    std::string crlf, mixed;
    for (size_t start = 0; start < lf.size();) {
        const size_t newline = lf.find('\n', start);
        const std::string row = lf.substr(start, newline - start);
        crlf += row + "\r\n";
        mixed += row + (rng() % 2 ? "\r\n" : "\n");
        start = newline + 1;
    }
    const std::string expected = byte_at_a_time_report(lf);
    crlf.pop_back();  // the last row ends with "\r" alone: the end of the file ends it
    for (const std::string* data : {&crlf, &mixed}) {
        for (Way mode : READ_MODES) {
            for (unsigned workers : {1u, 2u, 3u, 8u}) {
                const AggregateResult r = aggregate_bytes(*data, workers, mode);
                ASSERT_NE(error_kind(r), ErrorKind::malformed) << r.error->line << ": " << reason_of(*r.error);
                ASSERT_EQ(report_text(r.totals), expected) << mode_name(mode) << ", " << workers << " workers";
            }
        }
    }
}

// A byte-order mark is no part of the first row: after it, a first row of up
// to MAX_ROW_BYTES bytes is a row on every way of reading, and one of a byte
// more is too long, as the byte-at-a-time path reads them.
TEST(StrictInput, AByteOrderMarkTakesNothingOfTheRowBound) {
    for (const uint64_t row_bytes : {MAX_ROW_BYTES - 2, MAX_ROW_BYTES, MAX_ROW_BYTES + 1}) {
        const std::string data =
            std::string(BYTE_ORDER_MARK) + std::string(row_bytes - 4, 'x') + ";1.5\nOslo;2.0\n";
        const Reading reading = byte_at_a_time(data);
        ASSERT_EQ(reading.fault, row_bytes > MAX_ROW_BYTES ? RowFault::too_long : RowFault::none);
        for (Way mode : READ_MODES) {
            for (unsigned workers : {1u, 2u, 3u, 8u}) {
                EXPECT_TRUE(same_outcome(aggregate_bytes(data, workers, mode), reading))
                    << row_bytes << " bytes, " << mode_name(mode) << ", " << workers << " workers";
            }
        }
    }
}

}  // namespace
