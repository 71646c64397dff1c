// Reading a row's temperature through a table of every field that the row
// form accepts: one lookup gives the value, and tells whether the bytes are
// an accepted field at all, so that the fast path checks every row exactly at
// no cost beside the reading.
#pragma once

#include <bit>
#include <cstdint>

#include "engine/bytes.h"

#if defined(__BMI2__)
#include <immintrin.h>
#endif

// A field's key: the bytes from the row's separator to its line end, read
// little-endian from the separator and nothing above them: ";1.5\n",
// ";-12.3\n", ";-12.3\r\n" (5 to 8 bytes). Its point is byte 2, 3 or 4.
//
// Moved up so that the point is byte 4, the keys of all accepted fields
// differ in these 15 bits, which pick a key's slot:
//  - bits 1 and 2 of byte 1: zero, ';' or '-', which tell the form
//    (one digit; two digits or a sign; a sign and two digits);
//  - the low four bits of byte 2 (the tens digit, '-' or ';'), of byte 3 (the
//    units digit) and of byte 5 (the tenths digit);
//  - bit 0 of byte 6: a newline (0x0A), or a carriage return (0x0D).
constexpr uint64_t FIELD_SLOT_BITS = 0x0001'0F00'0F0F'0600ULL;
constexpr unsigned FIELD_SLOTS = 1u << std::popcount(FIELD_SLOT_BITS);

// The bits of FIELD_SLOT_BITS of `aligned`, gathered into the low bits in
// order: a parallel bit extract.
constexpr uint32_t gather_slot_bits(uint64_t aligned) {
    uint32_t slot = 0;
    unsigned out = 0;
    for (uint64_t bits = FIELD_SLOT_BITS; bits != 0; bits &= bits - 1, ++out) {
        slot |= static_cast<uint32_t>((aligned >> std::countr_zero(bits)) & 1) << out;
    }
    return slot;
}

// The slot as a 64-bit index: an address is made of it at once.
inline uint64_t field_slot(uint64_t aligned) {
#if defined(__BMI2__)
    return _pext_u64(aligned, FIELD_SLOT_BITS);
#else
    // The same bits, group by group: bits 9-10, 16-19, 24-27, 40-43, 48.
    return ((aligned >> 9) & 0x3) | ((aligned >> 14) & 0x3C) | ((aligned >> 18) & 0x3C0) |
           ((aligned >> 30) & 0x3C00) | ((aligned >> 34) & 0x4000);
#endif
}

struct FieldTable {
    // The key whose slot this is, or 0 for none: no key is 0, since its first
    // byte is the separator.
    uint64_t keys[FIELD_SLOTS];
    int16_t tenths[FIELD_SLOTS];
};
extern const FieldTable FIELD_TABLE;

struct DecodedField {
    int32_t value;      // tenths, when the field is accepted
    unsigned length;    // from the separator to the next row's first byte
    uint64_t mismatch;  // 0 exactly when the field and its line end are accepted
};

// Reads the field after the separator at `sep`: the 8 bytes from it, that is
// up to 3 bytes past the newline of the shortest row. With CarriageReturns a
// carriage return may come before the newline; without, rows end with a
// newline alone (a carriage return there gives a mismatch). Any bytes give a
// length of 5 to 12 and no fault.
template <bool CarriageReturns>
inline DecodedField decode_field(const unsigned char* sep) {
    const uint64_t w = load_le64(sep);
    // The point (0x2E) has bit 4 clear, every digit (0x30-0x39) has it set:
    // the lowest clear bit 4 of bytes 2 to 4 is the point, at d = 20, 28 or
    // 36 (64 without one). Byte 1 may be a sign, which has it clear too.
    const auto d = static_cast<unsigned>(std::countr_zero(~w & 0x0000'0010'1010'0000ULL));
    const unsigned point_bits = d & 0x38;  // 8 times the point's byte: 16, 24 or 32 (0 without one)
    unsigned carriage_return = 0;
    if constexpr (CarriageReturns) {
        // The byte after the tenths digit: a newline or a carriage return.
        carriage_return = ((w >> (point_bits + 16)) & 0xFF) == '\r';
    }
    // Separator, sign, digits, point, digit, line end: point + 3 bytes (+1).
    const unsigned key_bits = point_bits + 24 + 8 * carriage_return;
#if defined(__BMI2__)
    const uint64_t key = _bzhi_u64(w, key_bits);
#else
    const uint64_t key = w & (~uint64_t{0} >> (64 - key_bits));
#endif
    const uint64_t slot = field_slot(key << (32 - point_bits));
    return {FIELD_TABLE.tenths[slot], (d >> 3) + 3 + carriage_return, FIELD_TABLE.keys[slot] ^ key};
}
