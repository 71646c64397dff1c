// The baseline: what a competent developer writes in an afternoon with the
// standard library alone. Reads the file line by line with std::getline,
// parses each temperature with std::stod, aggregates in an
// std::unordered_map and sorts the names at the end. One thread. Prints the
// same report line as veltrano; names are sorted by their bytes, which is
// the same order for most inputs.
//
//   veltrano-naive [FILE]   (default measurements.txt)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Stats {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    double sum = 0;
    long long count = 0;
};

double round_tenth(double x) { return std::floor(x * 10.0 + 0.5) / 10.0; }

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "measurements.txt";
    std::ifstream in(path);
    if (!in) {
        std::cerr << "veltrano-naive: cannot open " << path << '\n';
        return 1;
    }
    std::unordered_map<std::string, Stats> stations;
    std::string line;
    while (std::getline(in, line)) {
        const size_t sep = line.find(';');
        if (sep == std::string::npos) continue;
        const double t = std::stod(line.substr(sep + 1));
        Stats& s = stations[line.substr(0, sep)];
        s.min = std::min(s.min, t);
        s.max = std::max(s.max, t);
        s.sum += t;
        ++s.count;
    }

    std::vector<std::string> names;
    names.reserve(stations.size());
    for (const auto& entry : stations) names.push_back(entry.first);
    std::sort(names.begin(), names.end());

    std::string out = "{";
    char buf[96];
    for (size_t i = 0; i < names.size(); ++i) {
        const Stats& s = stations[names[i]];
        std::snprintf(buf, sizeof buf, "=%.1f/%.1f/%.1f", round_tenth(s.min), round_tenth(s.sum / s.count),
                      round_tenth(s.max));
        if (i > 0) out += ", ";
        out += names[i];
        out += buf;
    }
    out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
