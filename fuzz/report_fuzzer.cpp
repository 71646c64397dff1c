// The report's lossy UTF-8 decoding and its order, against a decoder written
// here from the definitions alone. The fuzz bytes, split at newlines, are
// station names (any bytes). For each name, append_lossy_utf8 and
// is_valid_utf8 must agree with the independent decoding; and the report
// must list the stations in the order of their UTF-16 code units, names with
// equal keys in byte order, each with its own values.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "results/report.h"
#include "results/utf8.h"
#include "fuzz_support.h"

namespace {

// The bytes of one scalar value in UTF-8, by the bit layout alone.
std::string encode_utf8(uint32_t cp) {
    std::string out;
    auto put = [&](uint32_t b) { out += static_cast<char>(b); };
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        put(0xC0 | cp >> 6);
        put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        put(0xE0 | cp >> 12);
        put(0x80 | (cp >> 6 & 0x3F));
        put(0x80 | (cp & 0x3F));
    } else {
        put(0xF0 | cp >> 18);
        put(0x80 | (cp >> 12 & 0x3F));
        put(0x80 | (cp >> 6 & 0x3F));
        put(0x80 | (cp & 0x3F));
    }
    return out;
}

// A byte string of 1 to 4 bytes as one number, its length included so that
// prefixes of different lengths never collide.
uint64_t pack(std::string_view bytes) {
    uint64_t key = bytes.size();
    for (unsigned char b : bytes) key = key << 8 | b;
    return key;
}

// Well-formedness as a table: every well-formed sequence (the encoding of a
// scalar value, U+0000 to U+10FFFF less the surrogates) with its value, and
// every proper prefix of one. Sorted for binary search.
struct Utf8Tables {
    std::vector<std::pair<uint64_t, uint32_t>> sequences;
    std::vector<uint64_t> prefixes;

    Utf8Tables() {
        for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            const std::string bytes = encode_utf8(cp);
            sequences.emplace_back(pack(bytes), cp);
            for (size_t len = 1; len < bytes.size(); ++len) prefixes.push_back(pack(bytes.substr(0, len)));
        }
        std::sort(sequences.begin(), sequences.end());
        std::sort(prefixes.begin(), prefixes.end());
        prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
    }

    // The value of a well-formed sequence, or -1.
    int64_t value_of(std::string_view bytes) const {
        const uint64_t key = pack(bytes);
        const auto it = std::lower_bound(sequences.begin(), sequences.end(), std::make_pair(key, uint32_t{0}));
        return it != sequences.end() && it->first == key ? int64_t{it->second} : -1;
    }
    bool is_prefix(std::string_view bytes) const {
        return std::binary_search(prefixes.begin(), prefixes.end(), pack(bytes));
    }
};

const Utf8Tables& tables() {
    static const Utf8Tables t;
    return t;
}

// Decoding with U+FFFD for each maximal subpart: at each position the
// longest run of bytes that is a prefix of a well-formed sequence; when it is
// a whole sequence it is a character, otherwise one U+FFFD stands for it (or
// for the single byte, when no sequence starts with it).
struct Decoded {
    std::vector<uint32_t> code_points;
    bool valid = true;
};
Decoded decode(std::string_view s) {
    Decoded out;
    size_t i = 0;
    while (i < s.size()) {
        size_t subpart = 1;
        int64_t cp = -1;
        for (size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
            const std::string_view candidate = s.substr(i, len);
            cp = tables().value_of(candidate);
            if (cp >= 0) {
                subpart = len;
                break;
            }
            if (!tables().is_prefix(candidate)) break;
            subpart = len;
        }
        if (cp < 0) {
            out.valid = false;
            cp = 0xFFFD;
        }
        out.code_points.push_back(static_cast<uint32_t>(cp));
        i += subpart;
    }
    return out;
}

std::u16string utf16(const std::vector<uint32_t>& code_points) {
    std::u16string out;
    for (uint32_t cp : code_points) {
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

std::string utf8(const std::vector<uint32_t>& code_points) {
    std::string out;
    for (uint32_t cp : code_points) out += encode_utf8(cp);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    TotalsMap totals;
    for (size_t start = 0; start <= bytes.size();) {
        const size_t newline = std::min(bytes.find('\n', start), bytes.size());
        const std::string_view name = bytes.substr(start, newline - start);
        start = newline + 1;

        const Decoded expected = decode(name);
        std::string lossy = "<";
        append_lossy_utf8(lossy, name);
        check(lossy == "<" + utf8(expected.code_points), "append_lossy_utf8 writes the lossy decoding");
        check(is_valid_utf8(name) == expected.valid, "is_valid_utf8 agrees");
        totals.try_emplace(std::string(name));
    }

    // Each station gets its map position in tenths as minimum, mean and
    // maximum, so that an entry printed with another's values shows.
    struct Entry {
        std::u16string key;
        std::string name;
        std::string text;
    };
    std::vector<Entry> entries;
    int position = 0;
    for (auto& [name, t] : totals) {
        t = Totals{.sum = position, .count = 1, .min = position, .max = position};
        const std::string value = std::to_string(position / 10) + "." + std::to_string(position % 10);
        const Decoded decoded = decode(name);
        entries.push_back({utf16(decoded.code_points), std::string(name),
                           utf8(decoded.code_points) + "=" + value + "/" + value + "/" + value});
        ++position;
    }
    // By code units, names with equal keys by their bytes (std::string
    // compares them unsigned).
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.name < b.name; });
    std::string expected = "{";
    for (size_t k = 0; k < entries.size(); ++k) expected += (k == 0 ? "" : ", ") + entries[k].text;
    expected += "}\n";
    check(report_text(totals) == expected, "the report lists the stations in code-unit order");
    return 0;
}
