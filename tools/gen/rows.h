// Making rows: "<name>;<temperature>\n", each for a station picked uniformly
// at random, with a temperature drawn around that station's mean.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gen/normal.h"
#include "gen/random.h"
#include "gen/stations.h"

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
// temperatures are copied in fixed-size pieces.
constexpr size_t ROW_SLACK = 32;

// Everything a row is made from, prepared once per run.
class RowMaker {
public:
    explicit RowMaker(const std::vector<Station>& stations);

    // The most bytes one row takes.
    size_t max_row_bytes() const { return max_row_bytes_; }

    // Writes `rows` rows at `out`, drawing from `random`; returns the bytes
    // of text, after which up to ROW_SLACK more bytes may have been
    // overwritten. Room for rows * max_row_bytes() + ROW_SLACK bytes is
    // needed.
    size_t generate_rows(RandomStream& random, uint64_t rows, char* out) const;

private:
    // "name;" of a station lies at names_[offset], in a slot of whole
    // NAME_SLOT-byte pieces, zero-padded: a short name is copied as one
    // fixed-size piece.
    static constexpr size_t NAME_SLOT = 32;
    struct StationEntry {
        uint32_t offset;       // into names_
        uint16_t length;       // of "name;"
        int16_t mean_tenths;
    };
    std::vector<StationEntry> stations_;
    std::vector<char> names_;
    // The text of each temperature, -999 to 999 tenths, with its newline:
    // copied as all 8 bytes, kept as `length`.
    struct TemperatureText {
        char text[7];
        uint8_t length;
    };
    static_assert(sizeof(TemperatureText) == 8);
    std::array<TemperatureText, MAX_TENTHS - MIN_TENTHS + 1> temperatures_{};
    RoundedNormal normal_;
    size_t max_row_bytes_ = 0;
};
