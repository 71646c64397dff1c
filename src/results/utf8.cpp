#include "results/utf8.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/bytes.h"
#include "core/hex.h"

namespace {

// What valid_utf8_prefix checks of a sequence, by its lead byte: its length
// (bits 0-7; 0 for a byte that leads none), and the range of its second
// byte, from lo (bits 8-15) to lo + span (bits 16-23); any byte for a
// one-byte sequence, which has none.
constexpr auto LEAD_RULES = [] {
    std::array<uint32_t, 256> rules{};
    const auto rule = [](uint32_t length, uint32_t lo, uint32_t span) { return length | lo << 8 | span << 16; };
    for (unsigned b = 0; b < 0x80; ++b) rules[b] = rule(1, 0, 0xFF);
    for (unsigned b = 0xC2; b <= 0xDF; ++b) rules[b] = rule(2, 0x80, 0x3F);
    for (unsigned b = 0xE0; b <= 0xEF; ++b) rules[b] = rule(3, 0x80, 0x3F);
    rules[0xE0] = rule(3, 0xA0, 0x1F);
    rules[0xED] = rule(3, 0x80, 0x1F);
    for (unsigned b = 0xF0; b <= 0xF4; ++b) rules[b] = rule(4, 0x80, 0x3F);
    rules[0xF0] = rule(4, 0x90, 0x2F);
    rules[0xF4] = rule(4, 0x80, 0x0F);
    return rules;
}();

// The bits of a sequence's bytes after its second that must be 10xxxxxx
// (little-endian, the lead in the low byte), and what they must be, by its
// length.
constexpr uint32_t LATER_MASK[5] = {0, 0, 0, 0x00C00000, 0xC0C00000};
constexpr uint32_t LATER_BITS[5] = {0, 0, 0, 0x00800000, 0x80800000};

// The length of the well-formed sequence that the low 4 bytes of `word`
// start (its first byte the lowest), or 0 when they start none.
inline unsigned sequence_length(uint64_t word) {
    const uint32_t rule = LEAD_RULES[word & 0xFF];
    const uint32_t length = rule & 0xFF;
    const auto second = static_cast<unsigned char>((word >> 8) - (rule >> 8));
    const bool valid = second <= (rule >> 16) && (static_cast<uint32_t>(word) & LATER_MASK[length]) == LATER_BITS[length];
    return valid ? length : 0;
}

// How far the well-formed sequences from the start of `word` reach, up to
// its first ill-formed one, after one step: its ASCII bytes up to the first
// other one, and that one's sequence when it lies in the word; or the whole
// word of ASCII. `stop` is set at an ill-formed sequence.
inline unsigned step_length(uint64_t word, bool& stop) {
    const uint64_t high = word & 0x8080808080808080ULL;
    if (high == 0) return 8;
    const unsigned ascii = static_cast<unsigned>(__builtin_ctzll(high)) >> 3;
    if (ascii > 4) return ascii;
    const unsigned length = sequence_length(word >> (8 * ascii));
    stop = length == 0;
    return ascii + length;
}

}  // namespace

size_t valid_utf8_prefix(std::string_view bytes, size_t enough) {
    // The ranges of decode_utf8_step, as a table by lead byte: the names of
    // a report are mostly valid, and mostly of letters of several scripts,
    // whose sequence lengths change from one character to the next. So a
    // sequence is checked without a branch on its length, in the 8 bytes at
    // the end of the ASCII before it; the last ones in a copy with zeros
    // past the end (no sequence continues with a zero byte, so one cut by
    // the end fails, and ASCII read past it is not counted).
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    bool stop = false;
    while (i + 8 <= n && i < enough) {
        i += step_length(load_le64(s + i), stop);
        if (stop) return i;
    }
    if (i == n || i >= enough) return i;
    unsigned char tail[16] = {};
    std::memcpy(tail, s + i, n - i);
    size_t t = 0;
    while (t < n - i && !stop) t += step_length(load_le64(tail + t), stop);
    return std::min(i + t, n);
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

void append_lossy_utf8(std::string& out, std::string_view bytes) {
    // Valid stretches are appended whole, each ill-formed one as U+FFFD.
    for (;;) {
        const size_t valid = valid_utf8_prefix(bytes);
        out.append(bytes.substr(0, valid));
        if (valid == bytes.size()) return;
        out.append("\xEF\xBF\xBD");
        bytes.remove_prefix(valid + decode_utf8_step(bytes.substr(valid)).length);
    }
}

bool shown_as_is(const Utf8Step& step) {
    const uint32_t c = step.code_point;
    return step.valid && c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && !(c >= 0x202A && c <= 0x202E) &&
           !(c >= 0x2066 && c <= 0x2069);
}

void append_shown(std::string& out, std::string_view text, std::string_view (*special)(unsigned char)) {
    while (!text.empty()) {
        const Utf8Step step = decode_utf8_step(text);
        const bool as_is = shown_as_is(step);
        for (size_t k = 0; k < step.length; ++k) {
            const auto b = static_cast<unsigned char>(text[k]);
            if (const std::string_view own = special(b); !own.empty()) {
                out += own;
            } else if (as_is) {
                out += static_cast<char>(b);
            } else {
                append_escaped_byte(out, b);
            }
        }
        text.remove_prefix(step.length);
    }
}

std::string display_path(std::string_view path) {
    std::string out;
    append_shown(out, path, [](unsigned char) { return std::string_view(); });
    return out;
}

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    append_shown(out, text, [](unsigned char b) -> std::string_view {
        switch (b) {
            case '"': return "\\\"";
            case '\\': return "\\\\";
            case '\t': return "\\t";
            case '\r': return "\\r";
            default: return {};
        }
    });
    out += '"';
    return out;
}
