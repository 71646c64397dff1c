// The generator's parts: the temperature distribution, the station sets, the
// cutting of the file into pieces and the command line.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "results/utf8.h"
#include "programs/veltrano-gen/normal.h"
#include "programs/veltrano-gen/options.h"
#include "programs/veltrano-gen/stations.h"
#include "programs/veltrano-gen/writer.h"
#include "gen_digest.h"

namespace {

// What the alias table draws must be the rounded normal it was built from:
// weights that add up to 2^32, symmetric, with mean 0, standard deviation 10
// degrees (plus the 1/12 tenth^2 of rounding), a bell shape and thin tails.
TEST(RoundedNormal, DrawsTheRoundedNormalDistribution) {
    const RoundedNormal normal;
    const std::vector<uint64_t> w = normal.drawn_weights();
    const int32_t m = RoundedNormal::MAX_OFFSET;
    const auto at = [&](int32_t k) { return static_cast<double>(w[static_cast<size_t>(k + m)]); };
    uint64_t total = 0;
    double sum = 0;
    double squares = 0;
    for (int32_t k = -m; k <= m; ++k) {
        total += w[static_cast<size_t>(k + m)];
        sum += k * at(k);
        squares += static_cast<double>(k) * k * at(k);
        ASSERT_EQ(at(k), at(-k)) << k;
    }
    EXPECT_EQ(total, uint64_t{1} << 32);
    EXPECT_NEAR(sum / 0x1p32, 0.0, 1e-9);
    EXPECT_NEAR(std::sqrt(squares / 0x1p32), 100.0, 0.01);
    // Against the density, to three standard deviations.
    for (int32_t k = 10; k <= 300; k += 10) {
        EXPECT_NEAR(at(k) / at(0), std::exp(-k * k / 20000.0), 0.002) << k;
    }
    EXPECT_GT(at(500), 0);   // five standard deviations: about 1 in 10^7
    EXPECT_EQ(at(700), 0);   // seven: below 2^-32
}

// offset() on a grid of draws, every bucket with 512 evenly spaced splits:
// how often each offset comes out must match the weights above, to the
// grid's resolution.
TEST(RoundedNormal, LookUpFollowsTheWeights) {
    const RoundedNormal normal;
    constexpr uint32_t splits = 512;
    constexpr uint32_t step = RoundedNormal::BUCKET_PARTS / splits;
    const int32_t m = RoundedNormal::MAX_OFFSET;
    std::vector<double> seen(2 * m + 1, 0.0);
    for (uint32_t bucket = 0; bucket < RoundedNormal::BUCKETS; ++bucket) {
        for (uint32_t j = 0; j < splits; ++j) {
            const uint32_t bits = bucket | ((j * step + step / 2) << RoundedNormal::BUCKET_BITS);
            seen[static_cast<size_t>(normal.offset(bits) + m)] += 1.0 / (RoundedNormal::BUCKETS * splits);
        }
    }
    const std::vector<uint64_t> w = normal.drawn_weights();
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_NEAR(seen[i], static_cast<double>(w[i]) / 0x1p32, 1e-5) << static_cast<int32_t>(i) - m;
    }
}

void expect_well_formed(const std::vector<Station>& stations) {
    std::set<std::string> names;
    for (const Station& s : stations) {
        SCOPED_TRACE(s.name);
        EXPECT_GE(s.name.size(), 1u);
        EXPECT_LE(s.name.size(), MAX_NAME_BYTES);
        EXPECT_TRUE(is_valid_utf8(s.name));
        EXPECT_EQ(s.name.find_first_of(";\n\t\r"), std::string::npos);
        EXPECT_EQ(s.name.front() == ' ' || s.name.back() == ' ', false);
        EXPECT_GE(s.mean_tenths, -600);
        EXPECT_LE(s.mean_tenths, 400);
        names.insert(s.name);
    }
    EXPECT_EQ(names.size(), stations.size()) << "names repeat";
}

TEST(Stations, BuiltInListIsRealPlacesWithNonAsciiAndLongNames) {
    const std::vector<Station>& list = builtin_stations();
    EXPECT_GE(list.size(), 300u);
    expect_well_formed(list);
    std::set<std::string> names;
    size_t longer_than_16 = 0;
    for (const Station& s : list) {
        names.insert(s.name);
        longer_than_16 += s.name.size() > 16;
    }
    for (const char* name : {"São Paulo", "Zürich", "Kraków", "Reykjavík", "Ürümqi", "Tōkyō"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
    EXPECT_GE(longer_than_16, 5u);
}

TEST(Stations, SetsOfEveryCountAreWellFormed) {
    const size_t n = builtin_stations().size();
    for (const size_t count : {size_t{1}, size_t{10}, n - 1, n, n + 1, size_t{10000}}) {
        SCOPED_TRACE(count);
        const std::vector<Station> stations = station_set(static_cast<uint32_t>(count));
        ASSERT_EQ(stations.size(), count);
        expect_well_formed(stations);
    }
}

TEST(Stations, SmallSetsSpreadOverTheListAndLargeOnesExtendIt) {
    const std::vector<Station>& list = builtin_stations();
    const std::vector<Station> two = station_set(2);
    EXPECT_EQ(two[0].name, list[0].name);
    EXPECT_EQ(two[1].name, list[list.size() / 2].name);

    const std::vector<Station> large = station_set(10000);
    const std::vector<Station> larger = station_set(12000);
    for (size_t i = 0; i < list.size(); ++i) ASSERT_EQ(large[i].name, list[i].name);
    for (size_t i = 0; i < large.size(); ++i) ASSERT_EQ(larger[i].name, large[i].name);
}

// Every station of the largest set, pinned: the synthetic names are drawn in
// turn from one stream, each depending on every name before it (a name
// already taken is drawn again), so a change anywhere in how they are made
// shows here.
TEST(Stations, LargestSetKeepsItsNamesAndMeans) {
    const StationSet set = make_station_set(MAX_STATIONS);
    ASSERT_EQ(set.size(), MAX_STATIONS);
    uint64_t digest = FNV1A_64_START;
    size_t bytes = 0;
    for (size_t i = 0; i < set.size(); ++i) {
        const std::string line = std::string(set.name(i)) + '\t' + std::to_string(set.mean_tenths(i)) + '\n';
        digest = fnv1a_64(line, digest);
        bytes += line.size();
    }
    EXPECT_EQ(bytes, 47'975'454u);
    EXPECT_EQ(digest, 0x7ee9f4e378ad8ebfu);
}

// The synthetic names exercise what a name table is likely to special-case:
// lengths on both sides of 8-, 16- and 32-byte words, the extremes, and
// letters of every UTF-8 width.
TEST(Stations, SyntheticNamesCoverTheLengthsAndWidths) {
    const std::vector<Station> stations = station_set(10000);
    std::set<size_t> lengths;
    std::set<int> lead_widths;
    for (size_t i = builtin_stations().size(); i < stations.size(); ++i) {
        const std::string& name = stations[i].name;
        lengths.insert(name.size());
        for (const char c : name) {
            const auto b = static_cast<unsigned char>(c);
            if (b >= 0xF0) lead_widths.insert(4);
            else if (b >= 0xE0) lead_widths.insert(3);
            else if (b >= 0xC0) lead_widths.insert(2);
        }
    }
    for (const size_t length : {1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 63, 64, 65, 99, 100}) {
        EXPECT_EQ(lengths.count(length), 1u) << length;
    }
    EXPECT_EQ(lead_widths, (std::set<int>{2, 3, 4}));
}

// Parts of every size against the piece boundary, each run through a
// PieceWriter whose writes are recorded: the bytes come out whole and in
// order, every write but the last is one whole piece (so each starts at a
// multiple of its size), and the last is the rest.
TEST(PieceWriter, WritesWholePiecesAndTheRestLast) {
    constexpr size_t P = WRITE_PIECE;
    const struct {
        const char* name;
        std::vector<size_t> parts;
    } cases[] = {
        {"nothing", {}},
        {"empty parts", {0, 0}},
        {"one byte", {1}},
        {"exactly a piece", {P}},
        {"a piece completed by the next part", {P - 1, 1}},
        {"one byte over", {P - 1, 2, P - 1}},
        {"parts larger than pieces", {3 * P + 5, 7, P, 2 * P - 12}},
        {"many parts to a piece, with empty ones", {P / 3 + 1, 0, P / 3 + 1, P / 3 + 1, P / 3 + 1, 0, P / 3 + 1}},
        {"a part of several pieces after a kept start", {10, 4 * P}},
    };
    std::mt19937_64 random(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes;
        std::vector<size_t> writes;
        std::string written;
        PieceWriter writer([&](iovec* pieces, int count) {
            size_t size = 0;
            for (int i = 0; i < count; ++i) {
                written.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
                size += pieces[i].iov_len;
            }
            writes.push_back(size);
            return 0;
        });
        for (const size_t part : c.parts) {
            const size_t start = bytes.size();
            for (size_t i = 0; i < part; ++i) bytes += static_cast<char>(random());
            ASSERT_EQ(writer.append(bytes.data() + start, part), 0);
        }
        ASSERT_EQ(writer.finish(), 0);
        EXPECT_TRUE(written == bytes) << written.size() << " bytes written of " << bytes.size();
        ASSERT_EQ(writes.size(), (bytes.size() + P - 1) / P);
        // With the count, this leaves the last write the rest, 1 to P bytes.
        for (size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i], P) << "write " << i;
    }
}

// A failed write's error number comes back from the call that made it,
// whether the piece was kept from earlier parts or whole in the part given.
TEST(PieceWriter, ReturnsTheErrorOfAFailedWrite) {
    const std::string part(WRITE_PIECE / 2 + 1, 'x');
    PieceWriter writer([](iovec*, int) { return ENOSPC; });
    EXPECT_EQ(writer.append(part.data(), part.size()), 0) << "nothing written yet";
    EXPECT_EQ(writer.append(part.data(), part.size()), ENOSPC);

    PieceWriter whole([](iovec*, int) { return EFBIG; });
    const std::string piece(WRITE_PIECE, 'y');
    EXPECT_EQ(whole.append(piece.data(), piece.size()), EFBIG);

    PieceWriter last([](iovec*, int) { return EIO; });
    EXPECT_EQ(last.append(part.data(), part.size()), 0);
    EXPECT_EQ(last.finish(), EIO);
}

TEST(ParseCount, AcceptsWholeNumbersInPlainAndExponentForm) {
    const struct {
        const char* text;
        uint64_t value;
    } cases[] = {
        {"1", 1},
        {"007", 7},
        {"1000000000", 1'000'000'000},
        {"1e9", 1'000'000'000},
        {"1E9", 1'000'000'000},
        {"1e+3", 1000},
        {"2.5e6", 2'500'000},
        {"1.0", 1},
        {"1.50e1", 15},
        {"1e15", 1'000'000'000'000'000},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_count(c.text, MAX_ROWS), c.value) << c.text;
}

TEST(ParseCount, RejectsZeroSignsFractionsJunkAndTooLarge) {
    for (const char* text : {"", "0", "0.0", "0e5", "-5", "+5", "-0", "abc", "1.5", "1e-3", "2.55e1", "1.", ".5",
                             "1e", "e9", "12x", " 1", "1 ", "1,000", "1000000000000001", "1e16",
                             "99999999999999999999999", "1e999999"}) {
        EXPECT_EQ(parse_count(text, MAX_ROWS), std::nullopt) << '"' << text << '"';
    }
    EXPECT_EQ(parse_count("10", 9), std::nullopt);
    EXPECT_EQ(parse_count("9", 9), 9u);
}

CommandLineOutcome parse(std::initializer_list<const char*> args) {
    std::vector<const char*> argv(args.size() + 1, "veltrano-gen");
    std::copy(args.begin(), args.end(), argv.begin() + 1);
    return parse_gen_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, DefaultsAndExponentRowCount) {
    const CommandLineOutcome plain = parse({});
    ASSERT_TRUE(plain.options);
    EXPECT_EQ(plain.options->output, "measurements.txt");
    EXPECT_EQ(plain.options->rows, 100'000'000u);
    EXPECT_EQ(plain.options->stations, builtin_stations().size());
    EXPECT_GE(plain.options->threads, 1u);

    const CommandLineOutcome billion = parse({"-n", "1e9", "--stations", "1e4", "--threads", "3", "-o", "x.txt"});
    ASSERT_TRUE(billion.options) << billion.to_stderr;
    EXPECT_EQ(billion.options->rows, 1'000'000'000u);
    EXPECT_EQ(billion.options->stations, 10000u);
    EXPECT_EQ(billion.options->threads, 3u);
    EXPECT_EQ(billion.options->output, "x.txt");
}

TEST(CommandLine, HelpGoesToStandardOutput) {
    const CommandLineOutcome help = parse({"--help"});
    EXPECT_FALSE(help.options);
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.to_stdout.find("--rows"), std::string::npos);
    EXPECT_NE(help.to_stdout.find("\nUsage: veltrano-gen [-o FILE|-] [-n N] [--stations K] [--seed S] [--threads T]\n"),
              std::string::npos);
    EXPECT_EQ(help.to_stderr, "");
}

}  // namespace
