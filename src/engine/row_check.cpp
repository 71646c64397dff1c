#include "engine/row_check.h"

#include <bit>
#include <cassert>
#include <cstring>

#if defined(__AVX512BW__) || defined(__AVX2__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// The bytes of one 64-byte block that matter to the row form, one bit per
// byte (bit k for byte k).
struct ByteClasses {
    uint64_t newline, separator, point, minus, digit, carriage_return;
};

#if defined(__AVX512BW__)
ByteClasses classify(const unsigned char* p) {
    const __m512i v = _mm512_loadu_si512(p);
    const auto eq = [&v](char c) { return static_cast<uint64_t>(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c))); };
    // '0' to '9': below 10 after subtracting '0', unsigned.
    const uint64_t digit = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8('0')), _mm512_set1_epi8(10));
    return {eq('\n'), eq(';'), eq('.'), eq('-'), digit, eq('\r')};
}
#else
#if defined(__AVX2__)
using Lane = __m256i;
constexpr int LANE = 32;
inline Lane load_lane(const unsigned char* p) { return _mm256_loadu_si256(reinterpret_cast<const Lane*>(p)); }
inline uint64_t bits(Lane v) { return static_cast<uint32_t>(_mm256_movemask_epi8(v)); }
inline Lane eq_lane(Lane v, char c) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)); }
inline Lane digit_lane(Lane v) {
    // '0' to '9': at most 9 after subtracting '0', unsigned, i.e. unchanged by min with 9.
    const Lane d = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
    return _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
}
#else
using Lane = __m128i;
constexpr int LANE = 16;
inline Lane load_lane(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const Lane*>(p)); }
inline uint64_t bits(Lane v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }
inline Lane eq_lane(Lane v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
inline Lane digit_lane(Lane v) {
    const Lane d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
}
#endif
ByteClasses classify(const unsigned char* p) {
    ByteClasses c{};
    for (int lane = 0; lane < 64 / LANE; ++lane) {
        const Lane v = load_lane(p + lane * LANE);
        const int at = lane * LANE;
        c.newline |= bits(eq_lane(v, '\n')) << at;
        c.separator |= bits(eq_lane(v, ';')) << at;
        c.point |= bits(eq_lane(v, '.')) << at;
        c.minus |= bits(eq_lane(v, '-')) << at;
        c.digit |= bits(digit_lane(v)) << at;
        c.carriage_return |= bits(eq_lane(v, '\r')) << at;
    }
    return c;
}
#endif

// x moved up one byte, with the top bit of the block before coming in at
// bit 0: "the byte before is ...".
inline uint64_t after(uint64_t x, uint64_t& carry) {
    const uint64_t moved = (x << 1) | carry;
    carry = x >> 63;
    return moved;
}

// The row form, as what must follow each separator: an optional '-', one or
// two digits, '.', one digit, an optional carriage return, a newline. Every
// newline must end such a field; so no line lacks ';' and no name holds a
// newline. Positions are followed from block to block through the carries.
class RowForm {
public:
    // Adds one block's classes; the bits of `c` outside the chunk are 0.
    void add(const ByteClasses& c) {
        const uint64_t field_start = after(c.separator, carry_separator_);
        const uint64_t sign = field_start & c.minus;
        const uint64_t first_digit = (field_start & ~c.minus) | after(sign, carry_sign_);
        const uint64_t second = after(first_digit, carry_first_digit_);  // a second digit, or the point
        const uint64_t point = (second & ~c.digit) | after(second & c.digit, carry_second_digit_);
        const uint64_t fraction = after(point, carry_point_);
        const uint64_t end = after(fraction, carry_fraction_);  // newline, or carriage return
        const uint64_t end_cr = end & c.carriage_return;
        const uint64_t end_after_cr = after(end_cr, carry_end_cr_);  // newline
        const uint64_t field_ends = (end & c.newline) | end_after_cr;
        faults_ |= ((first_digit | fraction) & ~c.digit) | (point & ~c.point) |
                   (end & ~(c.newline | c.carriage_return)) | (end_after_cr & ~c.newline) | (c.newline & ~field_ends);
        carriage_returns_ |= end_cr;
        rows_ += static_cast<uint64_t>(std::popcount(c.newline));
    }
    RowsCheck result() const { return {faults_ == 0, carriage_returns_ != 0, rows_}; }

private:
    uint64_t carry_separator_ = 0, carry_sign_ = 0, carry_first_digit_ = 0, carry_second_digit_ = 0,
             carry_point_ = 0, carry_fraction_ = 0, carry_end_cr_ = 0;
    uint64_t faults_ = 0;
    uint64_t carriage_returns_ = 0;
    uint64_t rows_ = 0;
};

}  // namespace

RowsCheck check_rows(const unsigned char* base, uint64_t s, uint64_t e) {
    assert(s <= e && base[e] == '\n');
    RowForm form;
    uint64_t p = s;
    for (; p + 64 <= e + 1; p += 64) form.add(classify(base + p));
    if (p <= e) {
        // The last bytes, copied so that no load leaves the chunk; the copy's
        // rest is NUL, which is none of the classes.
        alignas(64) unsigned char last[64] = {};
        std::memcpy(last, base + p, e + 1 - p);
        form.add(classify(last));
    }
    return form.result();
}
