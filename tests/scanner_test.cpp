// The fast path, read every way the program reads (a file mapped, a file
// read into buffers, a stream), against the byte-at-a-time path; its bounds.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "input/file_chunks.h"
#include "run/run.h"
#include "engine/chunk_scanner.h"
#include "platform/input_file.h"
#include "support.h"

namespace {

// The outcome of 1, 2, 3 and 8 workers, for every way of reading and with
// every scanner (or the one the program chooses), is what the byte-at-a-time
// path reads in the whole input: the same totals (counts and sums included)
// and report, or the same first malformed row. Totals are kept in report
// order, so equal totals print equal reports: the first run's report is
// compared, the others' totals.
enum class Kernels { every, chosen };
void expect_same_as_byte_at_a_time(const std::string& data, Kernels kernels = Kernels::every) {
    const Reading expected = byte_at_a_time(data);
    const std::string expected_report = report_text(expected.totals);
    bool report_compared = false;
    const auto each_kernel = [kernels](const auto& body) {
        if (kernels == Kernels::every) {
            for_each_scan_kernel(body);
        } else {
            body(current_scan_kernel().name);
        }
    };
    each_kernel([&](const char* kernel) {
        for (Way mode : READ_MODES) {
            for (unsigned workers : {1u, 2u, 3u, 8u}) {
                const AggregateResult result = aggregate_bytes(data, workers, mode);
                ASSERT_TRUE(same_outcome(result, expected))
                    << kernel << ", " << mode_name(mode) << ", " << workers << " workers, " << data.size()
                    << " bytes; expected "
                    << (expected.fault == RowFault::none ? "a report" : "line " + std::to_string(expected.line))
                    << ", got " << (error_kind(result) == ErrorKind::malformed ? "line " + std::to_string(result.error->line) : "a report");
                if (!report_compared) {
                    ASSERT_EQ(report_text(result.totals), expected_report)
                        << kernel << ", " << mode_name(mode) << ", " << workers;
                    report_compared = true;
                }
            }
        }
    });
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

// The vector form of a block's marks is its byte-at-a-time form, for bytes
// near ';' and newline (0x3B and 0x0A: the same low bits, one bit off, the
// top bit set), carriage returns among them, and for any bytes.
TEST(BlockMarks, VectorAndByteFormsAgree) {
    std::mt19937_64 rng(6);
    const unsigned char alphabet[] = {';',  'a',  '\n', '\r', 0x00, 0x3A, 0x3C, 0xBB,
                                      0x8A, 0x1B, 0x0B, 0x2B, 0xFF, 0x7F, 0x8D, 0x1D};
    const auto agree = [](const unsigned char* block) { return block_marks(block) == block_marks_reference(block); };
    for (int trial = 0; trial < 200000; ++trial) {
        unsigned char block[BLOCK_BYTES];
        for (unsigned char& b : block) {
            b = trial % 2 == 0 ? alphabet[rng() % sizeof alphabet] : static_cast<unsigned char>(rng());
        }
        if (trial % 3 == 0) std::fill(std::begin(block), std::end(block), 'x');
        if (trial % 3 == 0) block[rng() % BLOCK_BYTES] = alphabet[rng() % sizeof alphabet];  // one byte alone
        ASSERT_TRUE(agree(block));
    }
    for (unsigned b = 0; b < 256; ++b) {
        unsigned char block[BLOCK_BYTES];
        std::fill(std::begin(block), std::end(block), static_cast<unsigned char>(b));
        ASSERT_TRUE(agree(block)) << b;
    }
}

// Files of 0 to 200 bytes, cut after every row and inside rows' last fields
// (a last row without its newline): the whole file is one chunk, and its last
// row ends at the end of the file, where the over-reads need the buffer's
// allowance.
TEST(FastPathDifferential, SmallFilesOfEverySize) {
    std::mt19937_64 rng(1);
    const auto stations = stations_of_lengths(rng, every_length_to(40), false);
    const std::string rows = random_rows(rng, stations, 60);
    for (size_t cut = 0; cut <= std::min<size_t>(rows.size(), 200); ++cut) {
        const bool ends_a_row = cut == 0 || rows[cut - 1] == '\n';
        const bool ends_a_field = cut >= 2 && rows[cut] == '\n';  // the newline left off
        if (ends_a_row || ends_a_field) {
            SCOPED_TRACE(cut);
            expect_same_as_byte_at_a_time(rows.substr(0, cut));
        }
    }
}

// Many chunks: names of 0 to 100 bytes with UTF-8 letters and arbitrary
// bytes, rows straddling every chunk boundary.
TEST(FastPathDifferential, ManyChunksAllNameLengths) {
    std::mt19937_64 rng(2);
    auto stations = stations_of_lengths(rng, every_length_to(100), true);
    for (size_t len : {7, 8, 15, 16, 23, 24, 31, 32}) {
        for (int i = 0; i < 3; ++i) stations.push_back(random_name(rng, len, i == 0));
    }
    expect_same_as_byte_at_a_time(random_rows(rng, stations, 600000));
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
    expect_same_as_byte_at_a_time(data);
    EXPECT_EQ(fast_totals(data, 2).size(), stations.size());
}

// Files of many distinct names: 131,071 (what a worker's table once held
// at most), 131,072, 200,000 and 1,000,000. Each name has one row, some a
// few more (a repeat every 50 rows, and 1,000 at the end); most names are
// short, every 16th is long and shares its first 24 bytes with the others
// (names whose first slot in a worker's table is the same, since the
// table's fold reads 16 bytes), and some pass 64 bytes. A worker's table
// grows in the middle of its first chunk, and is handed to the partitions
// at its end; the rest of the rows are forwarded. Every scanner forwards
// the 200,000; the others take the chosen one alone.
TEST(FastPathDifferential, ManyDistinctNames) {
    std::mt19937_64 rng(17);
    for (const uint32_t count : {131071u, 131072u, 200000u, 1000000u}) {
        const auto name_of = [](uint32_t i) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", i);
            if (i % 16 != 0) return std::string(hex);
            return "a long name shared by many:" + std::string(i % 512 == 0 ? 60 : 0, '+') + hex;
        };
        std::string data;
        for (uint32_t i = 0; i < count; ++i) {
            data += name_of(i) + ";" + temperature_text(static_cast<int>(rng() % 1999) - 999) + "\n";
            if (i % 50 == 49) data += name_of(static_cast<uint32_t>(rng() % (i + 1))) + ";-0.5\n";
        }
        for (int k = 0; k < 1000; ++k) data += name_of(static_cast<uint32_t>(rng() % count)) + ";99.9\n";
        SCOPED_TRACE(count);
        expect_same_as_byte_at_a_time(data, count == 200000 ? Kernels::every : Kernels::chosen);
    }
}

// Past a worker's own table, names of several scripts and lengths, a few
// with bytes that are not UTF-8: their order, and the text of each, as the
// byte-at-a-time path gives them, whichever of them the report knows to be
// valid and copies unchecked.
TEST(FastPathDifferential, ManyDistinctNamesOfAnyBytes) {
    std::mt19937_64 rng(29);
    std::vector<std::string> names;
    for (int i = 0; i < 60000; ++i) {
        names.push_back(random_name(rng, 1 + rng() % 90, i % 16 == 0) + std::to_string(i));
    }
    std::string data;
    for (int k = 0; k < 150000; ++k) {
        data += names[k < 60000 ? k : rng() % names.size()] + ";" +
                temperature_text(static_cast<int>(rng() % 1999) - 999) + "\n";
    }
    expect_same_as_byte_at_a_time(data, Kernels::chosen);
}

// One row "<n bytes of name>;1.5\n" whose newline lands at offset newline_at
// of a file that holds `size_so_far` bytes before it.
std::string row_ending_at(size_t size_so_far, size_t newline_at) {
    const size_t len = newline_at + 1 - size_so_far;
    return std::string(len - 5, 'n') + ";1.5\n";
}

// Rows placed on the chunk boundaries: a chunk that starts on a row's first
// byte, on a newline, just after one; rows that end just before, on and just
// after the end of what is read with a chunk; rows of several megabytes, a
// chunk wholly inside one, and one that ends the file without a newline.
TEST(FastPathDifferential, ChunkBoundariesAndLongRows) {
    std::mt19937_64 rng(4);
    const std::vector<std::string> stations = {"Oslo", "Lima", "Cusco", "Tromsø"};
    for (size_t newline_at : {CHUNK_BYTES - 2, CHUNK_BYTES - 1, CHUNK_BYTES, CHUNK_BYTES + 1, CHUNK_BYTES + 4095,
                              CHUNK_BYTES + 4096, CHUNK_BYTES + 4097, CHUNK_BYTES + 5000}) {
        std::string data = random_rows(rng, stations, 100000);
        data += row_ending_at(data.size(), newline_at);
        data += random_rows(rng, stations, 300000);
        SCOPED_TRACE(newline_at);
        expect_same_as_byte_at_a_time(data);
    }
    std::string data = random_rows(rng, stations, 1000);
    data += std::string(3 * CHUNK_BYTES, 'L') + ";-9.9\n";
    data += random_rows(rng, stations, 1000);
    data += std::string(CHUNK_BYTES + 12345, 'M') + ";9.9";  // the last row, without its newline
    expect_same_as_byte_at_a_time(data);
    expect_same_as_byte_at_a_time(std::string(5 << 20, 'x') + ";1.5\n");
}

// Rows read without carriage returns until the first block that holds one,
// and with them after it: the first carriage return at every place in a
// block (ending a field, and in a name, where it is a name byte), its
// newline in the same block or the next, then rows of both endings.
TEST(FastPathDifferential, CarriageReturnsFromAnyRowOn) {
    std::mt19937_64 rng(15);
    const std::vector<std::string> stations = {"Oslo", "Lima", "Cusco", "Tromsø"};
    for (size_t at = 0; at < 64; ++at) {
        for (const bool in_name : {false, true}) {
            std::string data = random_rows(rng, stations, 50);
            // A row whose carriage return falls on byte `at` of a block (the
            // data starts on a block boundary in every way of reading).
            const size_t start = data.size();
            std::string name(((at - (start + 5)) % 64 + 64) % 64 + 1, 'p');
            data += in_name ? name.substr(1) + "\r;1.2\n" : name + ";1.2\r\n";
            for (int i = 0; i < 300; ++i) {
                data += stations[rng() % stations.size()] + ";" + temperature_text(static_cast<int>(rng() % 1999) - 999) +
                        (rng() % 2 ? "\r\n" : "\n");
            }
            // One chunk, read by one worker: where the chunk starts in its
            // buffer, and so in a block, is the same in every way of reading.
            const Reading expected = byte_at_a_time(data);
            for_each_scan_kernel([&](const char* kernel) {
                ASSERT_TRUE(same_outcome(aggregate_bytes(data, 1, Way::read), expected))
                    << kernel << ", " << at << (in_name ? " in a name" : "");
            });
        }
    }
}

// A pipe: read in pieces of whatever size the writer wrote, it gives the
// file's report, for one chunk and for many.
TEST(StreamInput, PipeGivesTheFilesReport) {
    std::mt19937_64 rng(10);
    std::vector<size_t> lengths;
    for (int i = 0; i < 500; ++i) lengths.push_back(rng() % 60);
    const auto stations = stations_of_lengths(rng, lengths, true);
    for (size_t rows : {10, 1000, 500000}) {
        std::string data = random_rows(rng, stations, rows);
        // A row as long as a row may be, longer than a buffer of the stream
        // holds beside a carried row.
        data += std::string(MAX_ROW_BYTES - 4, 'P') + ";2.5\n" + random_rows(rng, stations, rows);
        data.pop_back();  // no final newline
        const std::string expected = fast_report(data, 2, Way::read);
        ASSERT_EQ(expected, byte_at_a_time_report(data));
        for (unsigned workers : {1u, 3u}) {
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            std::thread writer([&data, &rng, fd = fds[1]] {
                for (size_t done = 0; done < data.size();) {
                    const size_t piece = std::min<size_t>(1 + rng() % 100000, data.size() - done);
                    const ssize_t n = ::write(fd, data.data() + done, piece);
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                }
                ::close(fd);
            });
            AggregateOptions options;
            options.workers = workers;
            const AggregateResult result = aggregate_descriptor(fds[0], options);
            writer.join();
            ::close(fds[0]);
            EXPECT_EQ(report_text(result.totals), expected) << rows << " rows, " << workers << " workers";
        }
    }
}

// Ranges that split a file at random offsets, on newlines and just after
// them: every row is counted once, by the range in which it starts.
TEST(RowRanges, SplitsAddUpToTheWholeFile) {
    std::mt19937_64 rng(11);
    const auto stations = stations_of_lengths(rng, every_length_to(30), true);
    const std::string data = random_rows(rng, stations, 700000);  // several chunks
    const TotalsMap whole = byte_at_a_time_totals(data);
    std::vector<uint64_t> cuts = {0, data.size()};
    for (int i = 0; i < 6; ++i) cuts.push_back(rng() % data.size());
    const uint64_t newline = data.find('\n', data.size() / 2);
    cuts.insert(cuts.end(), {newline, newline + 1, CHUNK_BYTES, 3 * CHUNK_BYTES + 1});
    std::sort(cuts.begin(), cuts.end());
    for (Way mode : READ_MODES) {
        TotalsMap parts;
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
            merge_totals(parts, aggregate_bytes(data, 2, mode, RowRange{cuts[i], cuts[i + 1]}).totals);
        }
        EXPECT_TRUE(parts == whole) << mode_name(mode);
    }
    // A range past the end is a failure, not an empty set of totals: the
    // caller planned it for a file that has changed.
    for (Way mode : READ_MODES) {
        for (const RowRange range : {RowRange{data.size() + 5, data.size() + 9}, RowRange{data.size() + 1},
                                     RowRange{0, data.size() + 1}}) {
            EXPECT_EQ(error_kind(aggregate_bytes(data, 2, mode, range)), ErrorKind::range_past_end) << mode_name(mode);
        }
        EXPECT_EQ(error_kind(aggregate_bytes(data, 2, mode, RowRange{data.size(), data.size()})), std::nullopt);
    }
}

// A file that is shorter than its size said when the run began (another
// process cut it): read, a chunk past its end says `truncated`; mapped, the
// read of a page that is gone ends the process with the message.
TEST(TruncatedFile, ReadSaysTruncated) {
    std::mt19937_64 rng(12);
    const std::string data = random_rows(rng, {"Oslo", "Lima"}, 1200000);  // some 6 chunks
    const MemoryFile file(data.substr(0, data.size() / 2));
    const RandomAccessInput input{file.fd(), nullptr, false, data.size(), 0};
    ChunkBuffer buffer;
    Chunk chunk;
    EXPECT_TRUE(file_chunk(input, 0, CHUNK_BYTES, buffer, chunk).any);
    const ChunkRows cut = file_chunk(input, data.size() - CHUNK_BYTES, data.size(), buffer, chunk);
    EXPECT_FALSE(cut.any);
    ASSERT_TRUE(cut.error);
    EXPECT_EQ(cut.error->kind, ErrorKind::truncated);
    release_buffer(buffer);
}

// Maps the file of `data`, guards the mapping, cuts the file after its first
// chunk and reads the third chunk through the mapping.
void read_mapping_of_cut_file(const std::string& data) {
    const MemoryFile file(data);
    const MappedInput mapping = map_input(file.fd(), data.size()).mapping;
    set_truncation_reports({"the file became shorter\n"}, 74);
    if (guard_mapping(mapping, 0) < 0) std::abort();
    if (::ftruncate(file.fd(), static_cast<off_t>(CHUNK_BYTES + 8192)) != 0) std::abort();
    const RandomAccessInput input{file.fd(), mapping.base, false, data.size(), 0};
    ChunkBuffer buffer;
    Chunk chunk;
    file_chunk(input, 2 * CHUNK_BYTES, 3 * CHUNK_BYTES, buffer, chunk);
}

TEST(TruncatedFileDeathTest, MappedEndsWithTheMessage) {
    std::mt19937_64 rng(13);
    const std::string data = random_rows(rng, {"Oslo", "Lima"}, 800000);
    EXPECT_EXIT(read_mapping_of_cut_file(data), ::testing::ExitedWithCode(74), "the file became shorter");
}

// Whatever the bytes, every run ends, no read leaves the input, and the
// outcome is the byte-at-a-time path's: the report, or the same first
// malformed row, for any number of workers and every way of reading.
TEST(FastPathRobustness, AnyBytesGiveTheByteAtATimeOutcome) {
    std::mt19937_64 rng(5);
    std::vector<std::string> inputs = {
        std::string(1000, 'x'),  // no separator, no newline
        std::string(1000, 'x') + "\n" + std::string(200, 'y'),
        std::string(5000, ';'),
        std::string(5000, '\n'),
        std::string(5000, '\0'),
        std::string(4096, 'z') + std::string(300, '\n'),
    };
    std::string crlf, no_point, long_fields;
    for (int i = 0; i < 2000; ++i) {
        crlf += "Zürich;" + temperature_text(static_cast<int>(rng() % 1999) - 999) + "\r\n";
        no_point += "Oslo;12\nLima;;\n-;-\n";
        long_fields += "a;123456789012345.6789\n";
    }
    inputs.insert(inputs.end(), {crlf, no_point, long_fields});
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
    // Several chunks of rows broken every way.
    const std::vector<std::string> stations = {"Oslo", "Tromsø", "abcdefghijklmnopq", "", "Valparaíso de Chile"};
    const std::string junk_bytes = std::string("-.0123456789;;\r\n\0x\xC3\xFF", 21);
    std::string chunks;
    while (chunks.size() < 3 * CHUNK_BYTES + 4321) {
        const std::string& name = stations[rng() % stations.size()];
        const std::string field = temperature_text(static_cast<int>(rng() % 1999) - 999);
        switch (rng() % 8) {
            case 0: chunks.append(name).append(";").append(field).append("\r\n"); break;
            case 1: chunks.append(name).append("\n"); break;  // no separator
            case 2: chunks.append(name).append(";").append(name).append(";\n"); break;  // two separators
            case 3:
                for (uint64_t n = rng() % 40; n > 0; --n) chunks += junk_bytes[rng() % junk_bytes.size()];
                break;
            case 4:
                if (rng() % 64 == 0) chunks.append(100000 + rng() % 100000, 'L');  // a row over many words
                break;
            default: chunks.append(name).append(";").append(field).append("\n"); break;
        }
    }
    inputs.push_back(chunks + "Oslo;1");  // ends inside a field
    for (const std::string& data : inputs) expect_same_as_byte_at_a_time(data);
}

// The scanner's reads stop within SCAN_UNDERREAD_BYTES before a chunk's
// first row and SCAN_OVERREAD_BYTES after its last newline, whatever the
// rows: chunks with rows broken in every way at their end, and short rows at
// their start.
TEST(FastPathRobustness, ReadsStayWithinTheAllowances) {
    std::mt19937_64 rng(14);
    const std::string endings[] = {
        std::string(300, 'z'), "abcdefghijklmnopqrstuvwxyz", "x", "x;", "x;-", "x;12", ";", "-", "abcdefghijklmnop",
    };
    const std::string starts[] = {"", "\n", ";\n", "1.2\n", ";1.2\n", "-1.2;\n", "\r\n", "x"};
    for (int trial = 0; trial < 400; ++trial) {
        std::string rows = starts[rng() % std::size(starts)];
        rows += random_rows(rng, {"Oslo", "Valparaíso de Chile, Región de Valparaíso", ""}, rng() % 20);
        rows += endings[rng() % std::size(endings)];
        for (uint64_t n = rng() % 30; n > 0; --n) rows += static_cast<char>(rng() % 2 ? ';' : 'q');
        rows += '\n';
        ASSERT_TRUE(scans_stay_within_allowances(rows)) << quote_bytes(rows);
    }
}

}  // namespace

// A map from the partitions knows its names to be valid UTF-8, and a copy of
// it does; once a name comes in by a merge or an insertion, the report
// checks every name again: one that is not UTF-8 prints as U+FFFD, not as
// its bytes.
TEST(FastPathDifferential, AChangedMapChecksItsNamesAgain) {
    std::string data;
    for (int i = 0; i < 40000; ++i) data.append("n").append(std::to_string(i)).append(";1.0\n");
    const TotalsMap made = fast_totals(data, 2);
    ASSERT_EQ(made.size(), 40000u);
    ASSERT_TRUE(made.known_valid(0));
    EXPECT_TRUE(TotalsMap(made).known_valid(0));
    const std::string broken = report_text(totals_in_order({record("\xFFz", 10, 10, 10, 1)}));
    const std::string replaced = "\xEF\xBF\xBDz=1.0/1.0/1.0";
    ASSERT_NE(broken.find(replaced), std::string::npos);

    TotalsMap merged = made;
    merge_totals(merged, totals_in_order({record("\xFFz", 10, 10, 10, 1)}));
    EXPECT_FALSE(merged.known_valid(0));
    const std::string text = report_text(merged);
    EXPECT_EQ(text.substr(text.size() - replaced.size() - 2), replaced + "}\n");

    TotalsMap inserted = made;
    inserted.try_emplace("\xFFz", Totals{.sum = 10, .count = 1, .min = 10, .max = 10});
    EXPECT_FALSE(inserted.known_valid(0));
    EXPECT_EQ(report_text(inserted), report_text(merged));
}
