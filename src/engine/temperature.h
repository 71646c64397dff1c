// Branch-free decoding of a row's temperature field.
#pragma once

#include <bit>
#include <cstdint>

#include "engine/bytes.h"

struct DecodedTemperature {
    int64_t value;  // tenths, -999 to 999 for a well-formed field
    uint64_t next;  // offset of the next row's first byte
};

struct DecodedField {
    int64_t value;    // tenths, -999 to 999 for a well-formed field
    unsigned length;  // from the separator to the next row's first byte: 5, 6 or 7
};

// The index of the lowest set bit of m, without a branch. With the bit-count
// instructions of BMI that is one instruction, and 64 when m is 0; where the
// only bit scan leaves a zero input undefined, bit 32 stands in for a
// malformed field without a point, which then gives 32.
inline unsigned point_bit(uint64_t m) {
#if defined(__BMI__)
    return static_cast<unsigned>(std::countr_zero(m));
#else
    return static_cast<unsigned>(std::countr_zero(m | (uint64_t{1} << 32)));
#endif
}

// Decodes the field after the separator at `sep`: one of d.d, dd.d,
// -d.d, -dd.d, then a newline. Reads the 8 bytes at sep + 1, that is up to 4
// bytes past the newline of the shortest field; the caller guarantees they
// are inside the input. Any other bytes give an unspecified value in
// -1023..1023 and a next offset 5 to 12 bytes past the separator, never a
// fault.
inline DecodedField decode_field(const unsigned char* sep) {
    const uint64_t w = load_le64(sep + 1);
    // The point (0x2E) has bit 4 clear, every digit (0x30-0x39) has it set:
    // the lowest clear bit 4 among bytes 1 to 3 is the point, at d = 12, 20
    // or 28. The newline also has bit 4 clear but always lies after the point.
    const unsigned d = point_bit(~w & 0x10101000ULL);
    // The sign s is -1 when byte 0 is '-' (0x2D, bit 4 clear), 0 for a digit.
    // Its complement, -1 for a digit, comes straight from bit 4 of w, and the
    // steps below use it: ~s = digit.
    const auto digit = static_cast<int64_t>(w << 59) >> 63;
    // Keep bytes 0 to 3 and the low four bits of byte 4, clearing byte 0 when
    // it is the sign: (~s & 0xFFFFFFFF) | 0xFFFFFFF00, that is 0xFFFFFFFFF
    // without a sign and 0xFFFFFFF00 with one.
    uint64_t x = w & ((static_cast<uint64_t>(digit) & 0xFFFFFFFFULL) | 0xFFFFFFF00ULL);
    // Align the point on byte 3 (bit 28), that is shift left by 28 - d: then
    // byte 1 holds the tens digit (or a zero), byte 2 the units and byte 4 the
    // tenths. Done as a shift up by 28 and down by d, which loses nothing (x
    // has at most 36 bits) and needs no subtraction; without a point (d = 64)
    // that is a shift by 28 - 64 modulo 64 = 28 either way.
    x = (x << 28) >> (d & 63);
    // Tens in bits 8-11, units in bits 16-19, tenths in bits 32-35.
    x &= 0xF000F0F00ULL;
    // 0x640A0001 = 100 * 2^24 + 10 * 2^16 + 1: the products T * 100 * 2^32,
    // U * 10 * 2^32 and D * 2^32 meet at bit 32; the other partial products
    // lie below bit 32 without carrying into it, or at bit 42 and above. So
    // bits 32-41 hold 100T + 10U + D, at most 999.
    const auto magnitude = static_cast<int64_t>(((x * 0x640A0001ULL) >> 32) & 0x3FF);
    // The signed value (magnitude ^ s) - s, with s = ~digit: that is
    // ~(magnitude ^ digit) + 1 + digit = digit - (magnitude ^ digit).
    return {digit - (magnitude ^ digit), (d >> 3) + 4};
}

inline DecodedTemperature decode_temperature(const unsigned char* base, uint64_t sep) {
    const DecodedField field = decode_field(base + sep);
    return {field.value, sep + field.length};
}
