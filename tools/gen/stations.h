// The stations a file is generated for: the built-in list of real places, an
// evenly spaced selection of it, or the whole list followed by synthetic
// names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct Station {
    std::string name;      // valid UTF-8, 1 to MAX_NAME_BYTES bytes, no ';' or newline
    int32_t mean_tenths;   // annual mean temperature, tenths of a degree
};

// A station name is 1 to 100 bytes: the longest name veltrano is meant to
// read.
constexpr size_t MAX_NAME_BYTES = 100;

// The largest --stations. Synthetic names never run out well beyond this,
// but the file would stop being a weather-station workload long before.
constexpr uint32_t MAX_STATIONS = 1'000'000;

// The text of tools/gen/stations.tsv, compiled in.
extern const std::string_view BUILTIN_STATIONS_TSV;

// The built-in list, in its file order. Parsed on first use; a malformed
// line throws std::logic_error, since the list is part of the program.
const std::vector<Station>& builtin_stations();

// The stations for --stations `count` (1 to MAX_STATIONS), the same for every
// seed. Up to the size N of the built-in list: the stations at indices
// floor(i * N / count), i = 0 .. count - 1, spread evenly over the list (whose
// regions follow each other), the whole list for count = N. Beyond N: the
// whole list, then count - N synthetic stations; a larger count only adds
// stations after those of a smaller one.
std::vector<Station> station_set(uint32_t count);
