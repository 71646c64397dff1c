#include "results/utf8.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELTRANO_UTF8_VECTOR 1

// A whole name checked 64 bytes at a time: a report's names are mostly
// valid, of a few tens of bytes, and of letters of several scripts, whose
// sequence lengths change from one character to the next, so the step at a
// time above mispredicts a branch in most sequences.
//
// Every fault of UTF-8 shows in a pair of adjacent bytes (a, b), or in a byte
// that is not the continuation the lead two or three bytes before it asks
// for. Each fault of a pair is one bit below, set where a's high nibble, a's
// low nibble and b's high nibble each lie in a set of their own: three table
// lookups of a nibble each and their AND give the faults of every pair at
// once.
struct PairFault {
    uint16_t a_high, a_low, b_high;  // sets of nibble values
};
constexpr uint16_t nibbles(unsigned from, unsigned to) { return static_cast<uint16_t>(((2u << to) - 1) & ~((1u << from) - 1)); }
constexpr uint16_t ANY_NIBBLE = 0xFFFF;
constexpr uint16_t CONTINUATION = nibbles(0x8, 0xB);  // 80..BF
constexpr PairFault PAIR_FAULTS[8] = {
    {nibbles(0xC, 0xF), ANY_NIBBLE, nibbles(0x0, 0x7) | nibbles(0xC, 0xF)},  // a lead, then no continuation
    {nibbles(0x0, 0x7), ANY_NIBBLE, CONTINUATION},                          // ASCII, then a continuation
    {nibbles(0xE, 0xE), nibbles(0x0, 0x0), nibbles(0x8, 0x9)},              // E0 80..9F: overlong
    {nibbles(0xF, 0xF), nibbles(0x4, 0xF), nibbles(0x9, 0xB)},              // F4..FF 90..BF: past U+10FFFF
    {nibbles(0xE, 0xE), nibbles(0xD, 0xD), nibbles(0xA, 0xB)},              // ED A0..BF: a surrogate
    {nibbles(0xC, 0xC), nibbles(0x0, 0x1), CONTINUATION},                   // C0, C1: overlong
    {nibbles(0xF, 0xF), nibbles(0x0, 0x0) | nibbles(0x5, 0xF), nibbles(0x8, 0x8)},  // F0 80..8F overlong, F5..FF 80..8F
    {CONTINUATION, ANY_NIBBLE, CONTINUATION},  // two continuations: a fault unless b is a third or fourth byte
};
// The bit of the last fault: the one that a third or fourth byte must show.
constexpr uint8_t TWO_CONTINUATIONS = 0x80;

// The faults possible for each value of one of the three nibbles, once for
// each 16-byte lane of a vector (a byte shuffle looks up within its lane).
template <uint16_t PairFault::*Nibble>
constexpr std::array<uint8_t, 64> fault_table() {
    std::array<uint8_t, 64> table{};
    for (unsigned v = 0; v < 64; ++v) {
        for (unsigned f = 0; f < 8; ++f) {
            if ((PAIR_FAULTS[f].*Nibble >> (v % 16)) & 1) table[v] = static_cast<uint8_t>(table[v] | 1u << f);
        }
    }
    return table;
}
constexpr auto A_HIGH_FAULTS = fault_table<&PairFault::a_high>();
constexpr auto A_LOW_FAULTS = fault_table<&PairFault::a_low>();
constexpr auto B_HIGH_FAULTS = fault_table<&PairFault::b_high>();

// Bits `from` to `to` - 1 of a 64-bit mask, each clamped to 0..64.
inline uint64_t bit_range(int64_t from, int64_t to) {
    const auto below = [](int64_t k) { return k <= 0 ? 0 : k >= 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1; };
    return below(to) & ~below(from);
}

}  // namespace

// The code for AVX-512 lies in the namespace of the scanners built for
// x86-64-v4 (core/target.h), whose instructions it takes a part of: like
// them it runs only where the processor has them (has_vector_check), and a
// portable build has wide instructions in such code alone.
namespace isa_v4 {
namespace {

#define VELTRANO_AVX512 __attribute__((target("avx512f,avx512bw")))

VELTRANO_AVX512 inline __m512i nibble_table(const std::array<uint8_t, 64>& t) { return _mm512_loadu_si512(t.data()); }

VELTRANO_AVX512 inline __m512i high_nibbles(__m512i v) {
    return _mm512_and_si512(_mm512_srli_epi16(v, 4), _mm512_set1_epi8(0x0F));
}

// The 64 bytes from `at` - k of the n at s, zero where they lie outside them
// (which a masked load does not read).
VELTRANO_AVX512 inline __m512i bytes_before(const unsigned char* s, int64_t n, int64_t at, int64_t k) {
    return _mm512_maskz_loadu_epi8(bit_range(k - at, n - at + k),
                                   reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(s) + at - k));
}

VELTRANO_AVX512 bool valid_by_vector(const unsigned char* s, size_t size) {
    const __m512i a_high = nibble_table(A_HIGH_FAULTS), a_low = nibble_table(A_LOW_FAULTS);
    const __m512i b_high = nibble_table(B_HIGH_FAULTS);
    const auto n = static_cast<int64_t>(size);
    // Each block of 64 bytes, up to the one that holds the place past the
    // name's end, read as a zero: a sequence cut by the end is then followed
    // by a byte that continues none. The bytes 1, 2 and 3 places before each
    // are read beside it, zero before the name.
    for (int64_t at = 0;; at += 64) {
        const __m512i b = bytes_before(s, n, at, 0), a = bytes_before(s, n, at, 1);
        const __m512i faults =
            _mm512_and_si512(_mm512_and_si512(_mm512_shuffle_epi8(a_high, high_nibbles(a)),
                                              _mm512_shuffle_epi8(a_low, _mm512_and_si512(a, _mm512_set1_epi8(0x0F)))),
                             _mm512_shuffle_epi8(b_high, high_nibbles(b)));
        // The third byte of a sequence of three or four (E0..FF two before),
        // and the fourth of four (F0..FF three before).
        const __mmask64 later =
            _mm512_cmpge_epu8_mask(bytes_before(s, n, at, 2), _mm512_set1_epi8(static_cast<char>(0xE0))) |
            _mm512_cmpge_epu8_mask(bytes_before(s, n, at, 3), _mm512_set1_epi8(static_cast<char>(0xF0)));
        const __m512i wrong = _mm512_xor_si512(
            faults, _mm512_maskz_mov_epi8(later, _mm512_set1_epi8(static_cast<char>(TWO_CONTINUATIONS))));
        if (_mm512_test_epi8_mask(wrong, wrong) != 0) return false;
        if (at + 64 > n) return true;
    }
}

}  // namespace
}  // namespace isa_v4

namespace {

bool has_vector_check() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return has;
}
#endif

}  // namespace

size_t valid_utf8_prefix(std::string_view bytes, size_t enough) {
#if defined(VELTRANO_UTF8_VECTOR)
    // Where the whole name is valid, as most are, its length; where it is
    // not, the steps below find where. Names of under 16 bytes, of a few
    // sequences, keep the steps alone.
    if (bytes.size() >= 16 && has_vector_check() &&
        isa_v4::valid_by_vector(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) {
        return bytes.size();
    }
#endif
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
