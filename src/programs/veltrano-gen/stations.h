// The stations a file is generated for: the built-in list of real places, an
// evenly spaced selection of it, or the whole list followed by synthetic
// names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "programs/veltrano-gen/huge_array.h"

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

// The text of src/programs/veltrano-gen/stations.tsv, compiled in.
extern const std::string_view BUILTIN_STATIONS_TSV;

// The built-in list, in its file order. Parsed on first use; a malformed
// line throws std::logic_error, since the list is part of the program.
const std::vector<Station>& builtin_stations();

// Stations kept compactly, every name end to end in one buffer: a million of
// them take some 50 MB instead of a string object and an allocation each.
class StationSet {
public:
    StationSet() { starts_.push_back(0); }

    size_t size() const { return means_.size(); }
    std::string_view name(size_t i) const { return {names_.data() + starts_[i], starts_[i + 1] - starts_[i]}; }
    int32_t mean_tenths(size_t i) const { return means_[i]; }

    // Every name, end to end in the order of the stations.
    std::string_view names() const { return {names_.data(), starts_.back()}; }

    void reserve(size_t stations, size_t name_bytes);
    void add(std::string_view name, int32_t mean_tenths);
    // Puts `bytes` zero bytes after the last name, which a reader can then
    // read past its end. No name may be added after.
    void pad_names(size_t bytes);

private:
    HugeVector<char> names_;
    HugeVector<uint32_t> starts_;  // name i is names_[starts_[i], starts_[i + 1])
    HugeVector<int16_t> means_;
};

// The stations for --stations `count` (1 to MAX_STATIONS), the same for every
// seed. Up to the size N of the built-in list: the stations at indices
// floor(i * N / count), i = 0 .. count - 1, spread evenly over the list (whose
// regions follow each other), the whole list for count = N. Beyond N: the
// whole list, then count - N synthetic stations; a larger count only adds
// stations after those of a smaller one.
StationSet make_station_set(uint32_t count);

// The same stations as a list of Station, for code that wants strings.
std::vector<Station> station_set(uint32_t count);
