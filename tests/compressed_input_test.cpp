// Compressed input read inside the run: every format, in one member and in
// several, through every way in (a file by offset or read in sequence, a
// pipe, bytes in memory), against the same rows uncompressed, for 1, 2, 3
// and 8 workers; damaged data named, never half-counted; text that starts
// with a magic read as text; a bomb of NULs ended at the row bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "compressors.h"
#include "input/input_parts.h"
#include "input/stream_chunks.h"
#include "support.h"

namespace {

using namespace compressors;

constexpr unsigned WORKER_COUNTS[] = {1, 2, 3, 8};

// The run over a real pipe that a thread writes `bytes` into.
AggregateResult aggregate_pipe(const std::string& bytes, unsigned workers, bool skip_header = false) {
    // A run that ends early (damaged data) closes the pipe on the writer:
    // its write then fails, instead of the signal ending the tests.
    std::signal(SIGPIPE, SIG_IGN);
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

// A zstd file of several frames, decoded in parts side by side: the same
// outcome as the plain rows', whatever its frames cut, and rows that cross
// parts read whole by one part. Frames of a weak level, so that the
// compressed bytes take several workers.
TEST(CompressedInput, FramesInPartsSameOutcomeAsThePlainRows) {
    const Bytes body = rows(400000);
    const size_t chunk = STREAM_CHUNK_BYTES;
    const Bytes long_name(MAX_ROW_BYTES * 3 / 4, 'n');  // a row that spans a part or more
    const size_t late = body.size() * 4 / 5;
    const std::vector<std::pair<Bytes, bool>> plains = {
        {body, false},
        {body.substr(0, late) + long_name + ";1.5\n" + body.substr(late) + long_name + ";-2.5", false},
        {body.substr(0, late) + "Oslo;1.00\n" + body.substr(late), false},
        {body.substr(0, late) + long_name + long_name + ";1.0\n" + body.substr(late), false},
        {"\xEF\xBB\xBF" "station;temperature\r\n" + body, true},
    };
    for (const auto& one : plains) {
        const auto& plain = one.first;
        const bool skip = one.second;
        // Frames cut every so often mid-row, at a stream chunk's edge and
        // either side, frames smaller than a row, empty ones.
        std::vector<size_t> cuts = {3, 5, chunk - 1, chunk, chunk + 1, late - 1, late + 7, late + 7, late + 9};
        for (size_t at = 123457; at < plain.size(); at += 310007) cuts.push_back(at);
        std::sort(cuts.begin(), cuts.end());
        const Bytes data = zstd_pieces(plain, cuts, ZSTD_minCLevel());
        ASSERT_GT(data.size(), 2 * CHUNK_BYTES);  // three workers or more
        const std::string expected = outcome(aggregate_bytes(plain, 1, Way::read, {}, skip));
        every_way(data, skip, [&](const AggregateResult& r, const std::string& how) {
            EXPECT_EQ(outcome(r), expected) << how << ": " << plain.size();
        });
    }
}

// The parts' streams, each frame a part: one after another, they are the
// plain bytes, each row whole in the part after whose newline it starts;
// and each starts where the parts before it and its skipped bytes say.
// Frames cut around a newline, smaller than a row, with no newline, empty,
// at both ends; rows with and without a last newline.
TEST(CompressedInput, EachRowInOnePartWhole) {
    const Bytes body = rows(3000);
    const size_t row = body.find('\n') + 1;
    for (const Bytes& plain : {body, body.substr(0, body.size() - 1), Bytes("Oslo;1.0"), Bytes()}) {
        const size_t n = plain.size();
        std::vector<std::vector<size_t>> cut_sets = {
            {row - 1, row, row + 1},
            {5, 6, 7, 9, row + 2, row + 3},
            {0, 0, n / 2, n / 2, n, n},
            {n - std::min<size_t>(n, 1)},
        };
        std::vector<size_t> often;
        for (size_t at = 997; at < n; at += 997) often.push_back(at);
        cut_sets.push_back(often);
        for (std::vector<size_t>& cuts : cut_sets) {
            for (size_t& cut : cuts) cut = std::min(cut, n);
            const Bytes data = zstd_pieces(plain, cuts, 1);
            const auto* const bytes = reinterpret_cast<const unsigned char*>(data.data());
            const ZstdFrames frames = zstd_frames(bytes, data.size());
            ASSERT_FALSE(frames.error);
            std::vector<InputPart> parts;
            for (const ZstdFrame& f : frames.frames) parts.push_back(InputPart{f.offset, f.offset + f.compressed_size});
            // Parts cut by frame_parts are whole frames, in order, every byte in one.
            const std::vector<InputPart> three = frame_parts(frames.frames, 3);
            ASSERT_TRUE(!three.empty() && three.size() <= 3);
            EXPECT_EQ(three.front().begin, 0u);
            EXPECT_EQ(three.back().end, data.size());
            for (size_t k = 0; k < three.size(); ++k) {
                EXPECT_LT(three[k].begin, three[k].end);
                EXPECT_TRUE(k == 0 || three[k].begin == three[k - 1].end);
                EXPECT_TRUE(std::any_of(parts.begin(), parts.end(), [&](const InputPart& p) { return p.begin == three[k].begin; }));
            }
            const ReadAt read = [&data](unsigned char* buf, size_t want, uint64_t at) {
                const size_t k = std::min<size_t>(want, data.size() - std::min<size_t>(at, data.size()));
                std::copy_n(data.data() + at, k, buf);
                return ReadResult{k, 0};
            };
            Bytes joined;
            uint64_t before = 0;  // plain bytes of the parts before
            for (size_t k = 0; k < parts.size(); ++k) {
                PartStream stream(Compression::zstd, read, data.size(), parts, k);
                Bytes mine;
                unsigned char buf[333];
                for (;;) {
                    const StreamRead got = stream(buf, sizeof buf);
                    ASSERT_FALSE(got.error || got.read_error != 0);
                    mine.append(reinterpret_cast<const char*>(buf), got.bytes);
                    if (got.bytes < sizeof buf) break;
                }
                ASSERT_FALSE(stream.rest([] { return false; }).error);
                ASSERT_TRUE(stream.plain_bytes());
                const std::string what = plain.substr(0, 10) + ", part " + std::to_string(k);
                if (!mine.empty()) {
                    EXPECT_EQ(before + stream.skipped(), joined.size()) << what;
                    EXPECT_TRUE(k == 0 || plain[joined.size() - 1] == '\n') << what;
                }
                joined += mine;
                before += *stream.plain_bytes();
            }
            EXPECT_EQ(before, n);
            EXPECT_TRUE(joined == plain) << plain.substr(0, 10) << ", " << cuts.size() << " cuts";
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

// Damage in a zstd file decoded in parts is named as reading it in sequence
// names it, whichever part meets which damage first: the first in its bytes.
TEST(CompressedInput, DamagedFramesInPartsAreNamedInOrder) {
    const Bytes plain = rows(400000);
    std::vector<size_t> cuts, starts;
    for (size_t at = 100003; at < plain.size(); at += 400009) cuts.push_back(at);
    // The last frame compressed, where a changed byte is corrupt data.
    const Bytes tail = zstd_pieces(rows(20000), {}, 3);
    const Bytes data = zstd_pieces(plain, cuts, ZSTD_minCLevel(), &starts) + tail;
    ASSERT_GT(data.size(), 2 * CHUNK_BYTES);
    const size_t last = data.size() - tail.size() * 3 / 4;
    Bytes bad_check = data, flipped_late = data;
    bad_check[starts[2] - 2] ^= 0x01;  // the checksum of the second piece's frame
    flipped_late.replace(last, 256, 256, '\xFF');
    Bytes both = bad_check;
    both.replace(last, 256, 256, '\xFF');
    std::vector<std::string> named;
    for (const Bytes& bytes : {bad_check, flipped_late, both, data.substr(0, last)}) {
        const AggregateResult sequential = aggregate_bytes(bytes, 1, Way::stream);
        ASSERT_EQ(error_kind(sequential), ErrorKind::damaged) << outcome(sequential);
        named.push_back(outcome(sequential));
        every_way(bytes, false, [&](const AggregateResult& r, const std::string& how) {
            EXPECT_EQ(outcome(r), outcome(sequential)) << how;
        });
    }
    EXPECT_NE(named[0], named[1]);  // so that `both` tells which is named
}

// A first row that starts with a format's whole magic is text: read as
// rows, the same whichever way.
TEST(CompressedInput, NamesThatAreMagicsAreText) {
    const Bytes magics[] = {Bytes("\x1F\x8B\x08", 3), Bytes("\x28\xB5\x2F\xFD", 4), Bytes("\x50\x2A\x4D\x18", 4),
                            Bytes("\xFD" "7zXZ\x00", 6),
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
    const Bytes late = c.substr(0, c.size() / 2) + "Oslo;1.00\n" + c.substr(c.size() / 2);
    const Bytes za = compress(Compression::zstd, a), zb = compress(Compression::xz, b);
    const Bytes zc = compress(Compression::gzip, c).substr(0, 50);
    const Bytes ga = compress(Compression::gzip, a), xc = compress(Compression::xz, c), ba = compress(Compression::bzip2, a);
    const Bytes pa = zstd_pieces(a, {a.size() / 3, a.size() / 2}, 1), plate = zstd_pieces(late, {100, c.size() / 2}, 1);
    const auto in = [](const Bytes& bytes) {
        return InputSpec::memory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    const std::string report = byte_at_a_time_report(a + c + a + c + a + a);
    for (const unsigned workers : WORKER_COUNTS) {
        AggregateOptions options;
        options.workers = workers;
        options.key = TEST_KEY;
        EXPECT_EQ(outcome(aggregate_inputs({in(za), in(c)}, options)), byte_at_a_time_report(a + c)) << workers;
        // Every format and plain ones among them.
        EXPECT_EQ(outcome(aggregate_inputs({in(ga), in(c), in(pa), in(xc), in(ba), in(za)}, options)), report) << workers;
        // The earliest failure, whichever input's decoding ends first: a
        // malformed row before damaged data, damaged data before a malformed
        // row, a malformed row late in the frames of a file decoded in parts.
        const std::vector<std::tuple<std::vector<InputSpec>, ErrorKind, size_t, uint64_t>> failing = {
            {{in(za), in(zb), in(zc)}, ErrorKind::malformed, 1, 2},
            {{in(ga), in(zc), in(zb), in(xc)}, ErrorKind::damaged, 1, 0},
            {{in(xc), in(plate), in(ga)}, ErrorKind::malformed, 1, 3501},
        };
        for (const auto& [inputs, kind, input, line] : failing) {
            const AggregateResult r = aggregate_inputs(inputs, options);
            ASSERT_TRUE(r.error) << workers;
            EXPECT_EQ(r.error->kind, kind) << workers << ": " << outcome(r);
            EXPECT_EQ(r.error->input(), input) << workers;
            EXPECT_EQ(r.error->line, line) << workers;
        }
    }
}

}  // namespace
