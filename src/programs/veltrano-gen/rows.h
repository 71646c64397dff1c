// Making rows: "<name>;<temperature>\n", each for a station picked uniformly
// at random, with a temperature drawn around that station's mean.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "programs/veltrano-gen/huge_array.h"
#include "programs/veltrano-gen/normal.h"
#include "programs/veltrano-gen/random.h"
#include "programs/veltrano-gen/stations.h"

// The rows of the file are cut into blocks of this many; block b draws from
// block_stream(seed, b). It fixes the file's content for a seed, so it must
// not depend on the number of threads, nor change without reason. 2^18 rows
// make 3 to 4 MB of text with the built-in names: large writes, and a buffer
// per thread that stays small.
constexpr uint64_t ROWS_PER_BLOCK = uint64_t{1} << 18;

// Temperatures are -99.9 to 99.9 degrees: -999 to 999 tenths.
constexpr int32_t MIN_TENTHS = -999;
constexpr int32_t MAX_TENTHS = 999;

// Bytes that generate_rows may write past the end of its last row: names and
// temperatures are copied in fixed-size pieces. A name is copied as 64 bytes,
// or 128 when longer than 64, and its row has at least 5 more bytes (";0.0"
// and the newline), so a copy ends at most 58 bytes past the row.
constexpr size_t ROW_SLACK = 64;

// Everything a row is made from, prepared once per run.
class RowMaker {
public:
    explicit RowMaker(StationSet stations);

    // The most bytes one row takes.
    size_t max_row_bytes() const { return max_row_bytes_; }

    // Writes `rows` rows at `out`, drawing from `random`; returns the bytes
    // of text, after which up to ROW_SLACK more bytes may have been
    // overwritten. Room for rows * max_row_bytes() + ROW_SLACK bytes is
    // needed.
    size_t generate_rows(RandomStream& random, uint64_t rows, char* out) const;

private:
    // Names are copied as one piece of this size, or two for a longer name,
    // which may read past a name's end into the next names (or the padding
    // after the last). One test on the length, which goes the same way for
    // most names: copying pieces of 32 bytes up to the length mispredicted
    // about once a row on names of random lengths (docs/performance.md,
    // "veltrano-gen").
    static constexpr size_t NAME_PIECE = 64;
    static_assert(MAX_NAME_BYTES <= 2 * NAME_PIECE);
    // Rows drawn ahead of the one being written when the stations do not fit
    // in the caches: a row loads its station's entry, then its name, each
    // from memory, so the entry is fetched this many rows ahead and the name
    // half as many; 32 and 64 rows did no better than 16 (docs/performance.md,
    // "veltrano-gen").
    static constexpr uint64_t LOOKAHEAD = 16;
    // Above this size of entries and names, a row's station is most likely
    // not cached and the rows are made with LOOKAHEAD; below, the cost of
    // fetching ahead is not repaid. The size of a core's L2 cache, about.
    static constexpr size_t CACHED_BYTES = size_t{1} << 20;

    template <bool Ahead>
    size_t generate(RandomStream& random, uint64_t rows, char* out) const;

    struct StationEntry {
        uint32_t offset;  // of the name in stations_.names()
        uint8_t length;
        int16_t mean_tenths;
    };
    static_assert(sizeof(StationEntry) == 8);
    StationSet stations_;
    HugeArray<StationEntry> entries_;
    // The text of each temperature, -999 to 999 tenths, with the ';' before
    // it and its newline: copied as all 8 bytes, kept as `length`.
    struct TemperatureText {
        char text[7];
        uint8_t length;
    };
    static_assert(sizeof(TemperatureText) == 8);
    std::array<TemperatureText, MAX_TENTHS - MIN_TENTHS + 1> temperatures_{};
    RoundedNormal normal_;
    size_t max_row_bytes_ = 0;
    bool ahead_ = false;
};
