#include "programs/veltrano-gen/stations.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "programs/veltrano-gen/random.h"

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

// The UTF-8 bytes of a code point, zero-padded to four.
using Utf8 = std::array<char, 4>;

Utf8 utf8(uint32_t cp) {
    const auto byte = [](uint32_t b) { return static_cast<char>(b); };
    if (cp < 0x80) return {byte(cp), 0, 0, 0};
    if (cp < 0x800) return {byte(0xC0 | (cp >> 6)), byte(0x80 | (cp & 0x3F)), 0, 0};
    if (cp < 0x10000) return {byte(0xE0 | (cp >> 12)), byte(0x80 | ((cp >> 6) & 0x3F)), byte(0x80 | (cp & 0x3F)), 0};
    return {byte(0xF0 | (cp >> 18)), byte(0x80 | ((cp >> 12) & 0x3F)), byte(0x80 | ((cp >> 6) & 0x3F)),
            byte(0x80 | (cp & 0x3F))};
}

// Makes synthetic names from a random stream. Every letter is encoded in
// advance (2,559 of them, 10 KB), so that a letter is one 4-byte copy
// whatever its width, with no branch on it: a million names are some 28
// million letters.
class NameMaker {
public:
    explicit NameMaker(RandomStream& random) : random_(random) {
        for (size_t w = 0; w < LETTERS.size(); ++w) {
            for (size_t j = 0; j < LETTERS[w].size(); ++j) letters_[w][j] = encode(LETTERS[w][j]);
        }
        for (size_t c = 0; c < CAPITALS.size(); ++c) capitals_[c] = encode(CAPITALS[c]);
    }

    // Writes a name of exactly `bytes` (1 to MAX_NAME_BYTES) bytes at `out`,
    // which has room for 3 more: a capital, then mostly ASCII letters with
    // two-, three- and four-byte letters mixed in, and now and then a space
    // or a hyphen between two letters.
    void make(char* out, size_t bytes) {
        // A copy of the stream, which the compiler can keep in a register:
        // the stream itself might be any of the bytes written at `out`.
        RandomStream random = random_;
        // The capital: two bytes 30% of the time when they fit.
        const bool wide = roll(random) < 30 && bytes >= 2;
        size_t size = put(random, out, capitals_[wide ? 1 : 0], wide ? 2 : 1);
        bool after_gap = false;
        while (size < bytes) {
            const size_t room = bytes - size;
            const uint32_t r = roll(random);
            if (room >= 2 && r < 6 && !after_gap) {
                out[size++] = r < 4 ? ' ' : '-';
                after_gap = true;
                continue;
            }
            // One byte where a wider letter would not fit.
            const size_t width = WIDTH_BY_ROLL[r] > room ? 1 : WIDTH_BY_ROLL[r];
            const Range& range = letters_[width - 1][below(static_cast<uint32_t>(random.next()), 3)];
            size += put(random, out + size, range, width);
            after_gap = false;
        }
        random_ = random;
    }

private:
    // Where a LetterRange's encoded letters start in encoded_.
    struct Range {
        uint32_t start;
        uint32_t count;
    };

    // The width of a letter by its roll: 1 byte 60%, 2 bytes 25%, 3 bytes
    // 12%, 4 bytes 3%. A table, where comparisons would become a branch on
    // each letter that goes either way.
    static constexpr std::array<uint8_t, 100> WIDTH_BY_ROLL = [] {
        std::array<uint8_t, 100> widths{};
        for (uint32_t r = 0; r < 100; ++r) widths[r] = r < 60 ? 1 : r < 85 ? 2 : r < 97 ? 3 : 4;
        return widths;
    }();

    Range encode(LetterRange letters) {
        const Range range{static_cast<uint32_t>(encoded_.size()), letters.count};
        for (uint32_t i = 0; i < letters.count; ++i) encoded_.push_back(utf8(letters.first + i));
        return range;
    }

    static uint32_t roll(RandomStream& random) { return below(static_cast<uint32_t>(random.next() >> 32), 100); }

    // Writes a letter drawn from `range` (all `width` bytes wide) and returns
    // its width.
    size_t put(RandomStream& random, char* out, const Range& range, size_t width) const {
        const uint32_t i = range.start + below(static_cast<uint32_t>(random.next() >> 32), range.count);
        std::memcpy(out, encoded_[i].data(), sizeof(Utf8));
        return width;
    }

    RandomStream& random_;
    std::vector<Utf8> encoded_;
    std::array<std::array<Range, 3>, 4> letters_{};
    std::array<Range, 2> capitals_{};
};

// A hash of a name for NameIndex: 8 bytes at a time, multiplied in, then
// finished by mix64.
uint64_t name_hash(std::string_view name) {
    uint64_t h = name.size();
    size_t i = 0;
    for (; i + 8 <= name.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, name.data() + i, 8);
        h = (h ^ word) * GOLDEN_GAMMA;
        h ^= h >> 32;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, name.data() + i, name.size() - i);
    return mix64(h ^ tail);
}

// The names of a StationSet, for telling whether a name is new.
//
// Names of up to SHORT_NAME_BYTES bytes are nearly all of the names found
// taken: there are 26 one-byte names and some 700 of two bytes, yet every
// 52nd station tries each of these lengths eight times before it draws
// another. A million stations find some 460,000 names taken, all but 2,500
// of them this short. They are bits of a 2 MB map indexed by the name's
// bytes themselves, which no other name can share since names hold no NUL,
// and looked up at once.
//
// Longer names go to an open-addressing table, each slot the high half of
// the name's hash beside its index plus one (0: empty); a name is compared
// only when its hash half matches. With a million names it takes 16 MB, far
// more than the caches hold, so a lookup is started early by prefetch().
class NameIndex {
public:
    static constexpr size_t SHORT_NAME_BYTES = 3;

    // Room for `names` names, the table at most half full.
    explicit NameIndex(size_t names)
        : short_(SHORT_KEYS / 64), slots_(std::bit_ceil(2 * names)), mask_(slots_.size() - 1) {
        std::fill_n(short_.data(), short_.size(), 0);
        std::fill_n(slots_.data(), slots_.size(), 0);
    }

    // Whether a name of `length` bytes is looked up in the cached map.
    static bool cached(size_t length) { return length <= SHORT_NAME_BYTES; }

    // Starts loading the slot where a longer name of hash `h` is looked for.
    void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }

    // Records that `name`, of hash `h` (name_hash), is set.name(index),
    // unless set holds it already; returns whether it was new.
    bool insert(const StationSet& set, std::string_view name, uint64_t h, size_t index) {
        if (cached(name.size())) {
            uint32_t key = 0;
            for (size_t i = 0; i < name.size(); ++i) key |= uint32_t{static_cast<unsigned char>(name[i])} << (8 * i);
            uint64_t& word = short_[key / 64];
            const uint64_t bit = uint64_t{1} << (key % 64);
            const bool seen = (word & bit) != 0;
            word |= bit;
            return !seen;
        }
        const uint64_t tag = h & ~uint64_t{0xFFFFFFFF};
        for (uint64_t pos = h & mask_;; pos = (pos + 1) & mask_) {
            const uint64_t slot = slots_[pos];
            if (slot == 0) {
                slots_[pos] = tag | (index + 1);
                return true;
            }
            if ((slot & ~uint64_t{0xFFFFFFFF}) == tag && set.name((slot & 0xFFFFFFFF) - 1) == name) return false;
        }
    }

private:
    // The keys of names of up to SHORT_NAME_BYTES bytes: their bytes,
    // zero-padded, read as a number (the first byte lowest).
    static constexpr size_t SHORT_KEYS = size_t{1} << (8 * SHORT_NAME_BYTES);
    HugeArray<uint64_t> short_;  // bit k: the name of key k is taken
    HugeArray<uint64_t> slots_;
    uint64_t mask_;
};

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

void StationSet::reserve(size_t stations, size_t name_bytes) {
    names_.reserve(name_bytes);
    starts_.reserve(stations + 1);
    means_.reserve(stations);
}

void StationSet::add(std::string_view name, int32_t mean_tenths) {
    names_.insert(names_.end(), name.begin(), name.end());
    starts_.push_back(static_cast<uint32_t>(names_.size()));
    means_.push_back(static_cast<int16_t>(mean_tenths));
}

void StationSet::pad_names(size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) names_.push_back('\0');
}

StationSet make_station_set(uint32_t count) {
    const std::vector<Station>& builtin = builtin_stations();
    const size_t n = builtin.size();
    StationSet stations;
    if (count <= n) {
        stations.reserve(count, count * MAX_NAME_BYTES);
        for (uint64_t i = 0; i < count; ++i) {
            const Station& s = builtin[i * n / count];
            stations.add(s.name, s.mean_tenths);
        }
        return stations;
    }
    // Reserved for the longest names, of which only the pages used are ever
    // touched.
    stations.reserve(count, count * MAX_NAME_BYTES);
    NameIndex taken(count);
    for (const Station& s : builtin) {
        taken.insert(stations, s.name, name_hash(s.name), stations.size());
        stations.add(s.name, s.mean_tenths);
    }
    RandomStream random = block_stream(SYNTHETIC_NAMES_SEED, 0);
    NameMaker maker(random);
    const auto random_length = [&random] {
        return 1 + below(static_cast<uint32_t>(random.next() >> 32), MAX_NAME_BYTES);
    };
    // Synthetic station j takes its length from EDGE_LENGTHS (even j) or at
    // random, and tries names until one is new; after every
    // TRIES_PER_LENGTH tries at one length it draws another. Then it draws
    // its climate: that of a random real station, give or take two degrees.
    //
    // A name longer than NameIndex::SHORT_NAME_BYTES is almost always new,
    // so the next station's first name is made before it is looked up,
    // which gives the lookup time to load its slot. When the name was taken after all, the stream goes back to
    // where the name ended and the retry proceeds as if nothing had been
    // drawn beyond it.
    struct Candidate {
        char name[MAX_NAME_BYTES + sizeof(Utf8)];
        size_t length;
        int tries;
        uint64_t hash;
        RandomStream after;  // the stream just after the name was made

        std::string_view view() const { return {name, length}; }
    };
    const auto make = [&](Candidate& c) {
        maker.make(c.name, c.length);
        c.after = random;
        c.hash = name_hash(c.view());
        if (!NameIndex::cached(c.length)) taken.prefetch(c.hash);
    };
    const auto begin = [&](Candidate& c, uint32_t j) {
        c.length = j % 2 == 0 ? EDGE_LENGTHS[(j / 2) % EDGE_LENGTHS.size()] : random_length();
        c.tries = 1;
        make(c);
    };
    const uint32_t synthetic = count - static_cast<uint32_t>(n);
    std::array<Candidate, 2> candidates;
    begin(candidates[0], 0);
    for (uint32_t j = 0; j < synthetic; ++j) {
        Candidate& current = candidates[j % 2];
        const auto is_new = [&] { return taken.insert(stations, current.view(), current.hash, stations.size()); };
        for (;;) {
            // A short name is looked up at once, where it is often taken and
            // the lookup is quick; a longer one after the next is made.
            const bool cached = NameIndex::cached(current.length);
            if (!cached || is_new()) {
                const Station& like =
                    builtin[below(static_cast<uint32_t>(random.next() >> 32), static_cast<uint32_t>(n))];
                const auto shift = static_cast<int32_t>(below(static_cast<uint32_t>(random.next()), 41)) - 20;
                if (j + 1 < synthetic) begin(candidates[(j + 1) % 2], j + 1);
                if (cached || is_new()) {
                    stations.add(current.view(), like.mean_tenths + shift);
                    break;
                }
                random = current.after;
            }
            if (current.tries % TRIES_PER_LENGTH == 0) current.length = random_length();
            ++current.tries;
            make(current);
        }
    }
    return stations;
}

std::vector<Station> station_set(uint32_t count) {
    const StationSet set = make_station_set(count);
    std::vector<Station> stations;
    stations.reserve(set.size());
    for (size_t i = 0; i < set.size(); ++i) stations.push_back(Station{std::string(set.name(i)), set.mean_tenths(i)});
    return stations;
}
