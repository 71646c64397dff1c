// Compressed input read inside the run: every format, in one member and in
// several, through every way in (a file by offset or read in sequence, a
// pipe, bytes in memory), against the same rows uncompressed, for 1, 2, 3
// and 8 workers; damaged data named, never half-counted; text that starts
// with a magic read as text; a bomb of NULs ended at the row bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "compressors.h"
#include "input/stream_chunks.h"
#include "support.h"

namespace {

using namespace compressors;

constexpr unsigned WORKER_COUNTS[] = {1, 2, 3, 8};

// The run over a real pipe that a thread writes `bytes` into.
AggregateResult aggregate_pipe(const std::string& bytes, unsigned workers, bool skip_header = false) {
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    std::thread writer([&bytes, fd = ends[1]] {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;  // the reader has gone
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    AggregateOptions options;
    options.workers = workers;
    options.skip_header = skip_header;
    options.key = TEST_KEY;
    AggregateResult result = aggregate_descriptor(ends[0], options);
    ::close(ends[0]);
    writer.join();
    return result;
}

// What to say of a run for a failure message: its report or its error.
std::string outcome(const AggregateResult& r) {
    if (!r.error) return report_text(r.totals);
    return "error " + std::to_string(static_cast<int>(r.error->kind)) + " line " + std::to_string(r.error->line) +
           " byte " + std::to_string(r.error->offset) + " " + r.error->text;
}

// Runs `data` every way with every worker count, and calls `check` with
// each result and a label.
template <typename Check>
void every_way(const std::string& data, bool skip_header, const Check& check) {
    for (const unsigned workers : WORKER_COUNTS) {
        for (const Way way : READ_MODES) {
            check(aggregate_bytes(data, workers, way, {}, skip_header),
                  std::string(mode_name(way)) + ", " + std::to_string(workers) + " workers");
        }
        check(aggregate_pipe(data, workers, skip_header), "pipe, " + std::to_string(workers) + " workers");
    }
}

// The rows compressed in each format, in one member, and in several cut
// mid-row, at a stream chunk's edge and one byte either side: each run the
// same as the plain rows', the same error included.
TEST(CompressedInput, SameOutcomeAsThePlainRows) {
    const Bytes plain = rows(400000);  // several stream chunks
    ASSERT_GT(plain.size(), 2 * STREAM_CHUNK_BYTES);
    const std::vector<size_t> cuts = {7, STREAM_CHUNK_BYTES - 1, STREAM_CHUNK_BYTES, STREAM_CHUNK_BYTES + 1,
                                      plain.size() / 2 + 3};
    const std::string expected = outcome(aggregate_bytes(plain, 1, Way::read));
    ASSERT_EQ(expected, byte_at_a_time_report(plain));
    for (const Compression format : FORMATS) {
        for (const Bytes& data : {compress(format, plain), compress_members(format, plain, cuts)}) {
            every_way(data, false, [&](const AggregateResult& r, const std::string& how) {
                EXPECT_EQ(outcome(r), expected) << compression_name(format) << ", " << how;
            });
        }
    }
}

// The rules of rows hold in the plain bytes: a byte-order mark (of the plain
// bytes) skipped, CRLF, a skipped header, the row bound, and a malformed
// row named by its line and its offset in the plain bytes.
TEST(CompressedInput, TheRowsObeyEveryRule) {
    const Bytes body = rows(3000);
    const Bytes too_long = "Oslo;1.0\n" + Bytes(MAX_ROW_BYTES + 1, 'a') + ";1.0\n";
    const std::vector<std::pair<Bytes, bool>> cases = {
        {"\xEF\xBB\xBF" + body, false},
        {"Oslo;1.0\r\nBergen;-2.5\r\n", false},
        {"station;temperature\n" + body, true},
        {body + "Oslo;1.00\n" + body, false},
        {too_long, false},
        {"\xEF\xBB\xBF" "station;x\n" + body.substr(0, 100), true},
    };
    for (const auto& one : cases) {
        // Plain references, not a structured binding: clang 14 lets no lambda capture one.
        const auto& plain = one.first;
        const bool skip = one.second;
        const std::string expected = outcome(aggregate_bytes(plain, 1, Way::read, {}, skip));
        for (const Compression format : FORMATS) {
            const Bytes data = compress_members(format, plain, {plain.size() / 2});
            every_way(data, skip, [&](const AggregateResult& r, const std::string& how) {
                EXPECT_EQ(outcome(r), expected) << compression_name(format) << ", " << how << ": " << plain.substr(0, 30);
            });
        }
    }
}

// Damaged data fails with what is wrong, whatever the way and the workers,
// and no totals: cut short, a byte changed in the middle, a checksum that
// does not match, bytes after the last member.
TEST(CompressedInput, DamagedDataIsNamed) {
    const Bytes plain = rows(200000);
    for (const Compression format : FORMATS) {
        const Bytes data = compress(format, plain);
        Bytes flipped = data;
        flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
        // The last bytes of every format's data are (or end with) a check of
        // its plain bytes.
        Bytes bad_check = data;
        bad_check[bad_check.size() - (format == Compression::xz ? 13 : 2)] ^= 0x01;
        const std::vector<std::pair<Bytes, std::string>> damaged = {
            {data.substr(0, data.size() / 3), "ends before"},
            {data.substr(0, data.size() - 1), "ends before"},
            {flipped, ""},
            {bad_check, ""},
            {data + "garbage!", "followed by"},
        };
        for (const auto& one : damaged) {
            const auto& bytes = one.first;
            const std::string& says = one.second;
            every_way(bytes, false, [&](const AggregateResult& r, const std::string& how) {
                const std::string what = std::string(compression_name(format)) + ", " + how;
                ASSERT_TRUE(r.error) << what;
                EXPECT_EQ(r.error->kind, ErrorKind::damaged) << what << ": " << outcome(r);
                EXPECT_EQ(r.error->format, compression_name(format)) << what;
                EXPECT_NE(r.error->text.find(std::string("the ") + std::string(compression_name(format))),
                          std::string::npos)
                    << what << ": " << r.error->text;
                if (!says.empty()) {
                    EXPECT_NE(r.error->text.find(says), std::string::npos) << what << ": " << r.error->text;
                }
            });
        }
    }
}

// A first row that starts with a format's whole magic is text: read as
// rows, the same whichever way.
TEST(CompressedInput, NamesThatAreMagicsAreText) {
    const Bytes magics[] = {Bytes("\x1F\x8B\x08", 3), Bytes("\x28\xB5\x2F\xFD", 4), Bytes("\xFD" "7zXZ\x00", 6),
                            "BZh91AY&SY", Bytes("BZh9\x17\x72\x45\x38\x50\x90", 10)};
    for (const Bytes& magic : magics) {
        const Bytes plain = magic + ";12.3\nOslo;1.0\n" + magic + ";-1.5\n";
        const std::string expected = byte_at_a_time_report(plain);
        every_way(plain, false, [&](const AggregateResult& r, const std::string& how) {
            EXPECT_EQ(outcome(r), expected) << how;
        });
        // And its first line malformed, the input is compressed data, which
        // it is not.
        const AggregateResult r = aggregate_bytes(magic + ";12.34\n", 1, Way::read);
        EXPECT_EQ(error_kind(r), ErrorKind::damaged) << outcome(r);
    }
}

// A bomb of NULs: its first row has no end, and the run ends at the row
// bound, having decoded no more than a chunk or two of it.
TEST(CompressedInput, ABombOfNulsEndsAtTheRowBound) {
    const uint64_t plain_bytes = uint64_t{256} << 20;  // far more than the chunks in flight
    for (const Compression format : {Compression::gzip, Compression::zstd}) {
        const Bytes bomb = compress_feed(format, [&](const auto& take) {
            const Bytes zeros(1 << 20, '\0');
            for (uint64_t at = 0; at < plain_bytes; at += zeros.size()) {
                take(zeros.data(), zeros.size(), at + zeros.size() >= plain_bytes);
            }
        });
        for (const unsigned workers : {1u, 8u}) {
            const AggregateResult r = aggregate_bytes(bomb, workers, Way::memory);
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->kind, ErrorKind::malformed);
            EXPECT_EQ(r.error->fault, RowFault::too_long);
            EXPECT_EQ(r.error->line, 1u);
        }
    }
}

// A range of a compressed input is refused: its rows lie at no offset of
// its bytes.
TEST(CompressedInput, ARangeOfItIsRefused) {
    const Bytes data = compress(Compression::gzip, rows(100));
    for (const RowRange range : {RowRange{1, RowRange{}.end}, RowRange{0, data.size()}}) {
        for (const Way way : READ_MODES) {
            const AggregateResult r = aggregate_bytes(data, 2, way, range);
            EXPECT_EQ(error_kind(r), ErrorKind::compressed) << mode_name(way);
        }
    }
}

// Several inputs, compressed or not, in order: the earliest failure is the
// one named, and the totals are of all of them.
TEST(CompressedInput, SeveralInputs) {
    const Bytes a = rows(5000), b = "Oslo;1.0\nOslo;x\n", c = rows(7000);
    const Bytes za = compress(Compression::zstd, a), zb = compress(Compression::xz, b);
    const Bytes zc = compress(Compression::gzip, c).substr(0, 50);
    for (const unsigned workers : WORKER_COUNTS) {
        AggregateOptions options;
        options.workers = workers;
        options.key = TEST_KEY;
        const std::vector<InputSpec> good = {
            InputSpec::memory(reinterpret_cast<const unsigned char*>(za.data()), za.size()),
            InputSpec::memory(reinterpret_cast<const unsigned char*>(c.data()), c.size())};
        EXPECT_EQ(outcome(aggregate_inputs(good, options)), byte_at_a_time_report(a + c)) << workers;
        const std::vector<InputSpec> bad = {
            InputSpec::memory(reinterpret_cast<const unsigned char*>(za.data()), za.size()),
            InputSpec::memory(reinterpret_cast<const unsigned char*>(zb.data()), zb.size()),
            InputSpec::memory(reinterpret_cast<const unsigned char*>(zc.data()), zc.size())};
        const AggregateResult r = aggregate_inputs(bad, options);
        ASSERT_TRUE(r.error) << workers;
        EXPECT_EQ(r.error->kind, ErrorKind::malformed) << workers;
        EXPECT_EQ(r.error->input(), 1u) << workers;
        EXPECT_EQ(r.error->line, 2u) << workers;
    }
}

}  // namespace
