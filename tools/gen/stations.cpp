#include "gen/stations.h"

#include <array>
#include <stdexcept>
#include <unordered_set>

#include "gen/random.h"

namespace {

// "-12.3" and the like: an optional minus, digits, a point, one digit.
bool parse_tenths(std::string_view text, int32_t& tenths) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    if (text.size() < 3 || text.size() > 5 || text[text.size() - 2] != '.') return false;
    int32_t value = 0;
    for (const char c : text) {
        if (c == '.') continue;
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    tenths = negative ? -value : value;
    return true;
}

std::vector<Station> parse_station_list(std::string_view text) {
    std::vector<Station> stations;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        const size_t tab = line.find('\t');
        Station station{std::string(line.substr(0, tab)), 0};
        if (tab == std::string_view::npos || !parse_tenths(line.substr(tab + 1), station.mean_tenths)) {
            throw std::logic_error("malformed line in the built-in station list: " + std::string(line));
        }
        stations.push_back(std::move(station));
    }
    return stations;
}

// Synthetic names: letters drawn from a few scripts so that names of the same
// length differ in how many characters, and of what encoded width, they hold.

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

struct LetterRange {
    uint32_t first;
    uint32_t count;
};

// Letters (never a separator, control or combining character) by UTF-8
// width, index 0 for one byte.
constexpr std::array<std::array<LetterRange, 3>, 4> LETTERS = {{
    {{{'a', 26}, {'a', 26}, {'a', 26}}},
    {{{0x00E0, 23}, {0x0101, 62}, {0x03B1, 25}}},     // à..ö, ā..ž (Latin Extended-A), α..ω
    {{{0x1E01, 150}, {0x3041, 86}, {0x4E00, 2000}}},  // Latin Extended Additional, hiragana, CJK ideographs
    {{{0x10330, 27}, {0x10300, 32}, {0x10330, 27}}},  // Gothic, Old Italic
}};
constexpr std::array<LetterRange, 2> CAPITALS = {{{'A', 26}, {0x00C0, 23}}};  // A..Z, À..Ö

uint32_t pick(RandomStream& random, LetterRange range) {
    return range.first + below(static_cast<uint32_t>(random.next() >> 32), range.count);
}

// A name of exactly `bytes` bytes: a capital, then mostly ASCII letters with
// two-, three- and four-byte letters mixed in, and now and then a space or a
// hyphen between two letters.
std::string synthetic_name(RandomStream& random, size_t bytes) {
    std::string name;
    while (name.size() < bytes) {
        const size_t room = bytes - name.size();
        const uint32_t roll = below(static_cast<uint32_t>(random.next() >> 32), 100);
        if (name.empty()) {
            append_utf8(name, pick(random, CAPITALS[room >= 2 && roll < 30 ? 1 : 0]));
        } else if (room >= 2 && roll < 6 && name.back() != ' ' && name.back() != '-') {
            name += roll < 4 ? ' ' : '-';
        } else {
            size_t width = roll < 60 ? 1 : roll < 85 ? 2 : roll < 97 ? 3 : 4;
            if (width > room) width = 1;
            const auto& ranges = LETTERS[width - 1];
            append_utf8(name, pick(random, ranges[below(static_cast<uint32_t>(random.next()), ranges.size())]));
        }
    }
    return name;
}

// Every other synthetic name takes its length in turn from these: the sizes
// around the word and vector widths an aggregator is likely to special-case.
// The rest take a length uniformly from 1 to MAX_NAME_BYTES.
constexpr std::array<uint8_t, 26> EDGE_LENGTHS = {1,  2,  3,  4,  5,  6,  7,  8,  9,  15, 16, 17, 23,
                                                  24, 25, 31, 32, 33, 47, 48, 49, 63, 64, 65, 99, 100};

// Tries at one length before a name gives up on it: short lengths run out of
// distinct names (there are only 26 one-byte ones).
constexpr int TRIES_PER_LENGTH = 8;

// Fixed, so that the station set depends on the count alone.
constexpr uint64_t SYNTHETIC_NAMES_SEED = 0x5EED0F5A7E11175EULL;

}  // namespace

const std::vector<Station>& builtin_stations() {
    static const std::vector<Station> stations = parse_station_list(BUILTIN_STATIONS_TSV);
    return stations;
}

std::vector<Station> station_set(uint32_t count) {
    const std::vector<Station>& builtin = builtin_stations();
    const size_t n = builtin.size();
    std::vector<Station> stations;
    stations.reserve(count);
    if (count <= n) {
        for (uint64_t i = 0; i < count; ++i) stations.push_back(builtin[i * n / count]);
        return stations;
    }
    stations = builtin;
    std::unordered_set<std::string> taken;
    for (const Station& s : builtin) taken.insert(s.name);
    RandomStream random = block_stream(SYNTHETIC_NAMES_SEED, 0);
    const auto random_length = [&random] {
        return 1 + below(static_cast<uint32_t>(random.next() >> 32), MAX_NAME_BYTES);
    };
    for (uint32_t j = 0; j < count - n; ++j) {
        size_t length = j % 2 == 0 ? EDGE_LENGTHS[(j / 2) % EDGE_LENGTHS.size()] : random_length();
        std::string name;
        for (int tries = 1;; ++tries) {
            name = synthetic_name(random, length);
            if (taken.insert(name).second) break;
            if (tries % TRIES_PER_LENGTH == 0) length = random_length();
        }
        // A plausible climate: that of a random real station, give or take
        // two degrees.
        const Station& like = builtin[below(static_cast<uint32_t>(random.next() >> 32), static_cast<uint32_t>(n))];
        const auto shift = static_cast<int32_t>(below(static_cast<uint32_t>(random.next()), 41)) - 20;
        stations.push_back(Station{std::move(name), like.mean_tenths + shift});
    }
    return stations;
}
