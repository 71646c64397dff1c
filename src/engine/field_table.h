// Reading a row's temperature through a table of every field that the row
// form accepts: one lookup gives the value, and tells whether the bytes are
// an accepted field at all, so that the fast path checks every row exactly at
// no cost beside the reading.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__BMI2__)
#include <immintrin.h>
#endif

// A field's key: the bytes from the row's separator to its line end, as a
// big-endian number, the line end in the low byte: ";1.5\n" is 0x3B312E350A.
// Whatever the form, the newline (or the carriage return before it) is byte
// 0, the tenths digit byte 1, the point byte 2, the units digit byte 3; byte 4
// holds the tens digit, '-' or ';', and byte 5 zero, ';' or '-', which tell
// the form apart (one digit; two digits or a sign; a sign and two digits).
//
// The keys of all accepted fields that end with a newline differ in these 14
// bits, which pick a key's slot, lowest first: the low four bits of bytes 1,
// 3 and 4, and bits 1 and 2 of byte 5 (zero: 00, ';': 01, '-': 10). The
// tenths and units come lowest, so that the slots of the temperatures a file
// holds lie close together. Keys that end with a carriage return and a
// newline take the slots above, at FIELD_CR_SLOT.
constexpr uint64_t FIELD_SLOT_BITS = 0x0000'060F'0F00'0F00ULL;
constexpr uint64_t FIELD_CR_SLOT = uint64_t{1} << std::popcount(FIELD_SLOT_BITS);
constexpr unsigned FIELD_SLOTS = 2 * FIELD_CR_SLOT;

// The bits of FIELD_SLOT_BITS of a key, gathered into the low bits in order:
// a parallel bit extract.
constexpr uint64_t gather_slot_bits(uint64_t key) {
    uint64_t slot = 0;
    unsigned out = 0;
    for (uint64_t bits = FIELD_SLOT_BITS; bits != 0; bits &= bits - 1, ++out) {
        slot |= ((key >> std::countr_zero(bits)) & 1) << out;
    }
    return slot;
}

inline uint64_t field_slot(uint64_t key) {
#if defined(__BMI2__)
    return _pext_u64(key, FIELD_SLOT_BITS);
#else
    // The same bits, group by group: bits 8-11, 24-27, 32-35, 41-42.
    return ((key >> 8) & 0xF) | ((key >> 20) & 0xF0) | ((key >> 24) & 0xF00) | ((key >> 29) & 0x3000);
#endif
}

struct FieldTable {
    // The key whose slot this is, or 0 for none: no key is 0, since its top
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

// The 8 bytes at p as a big-endian number: byte p is the top byte. One load
// where the processor has a byte-swapping load.
inline uint64_t load_be64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// Reads the field after the separator at `sep`: the 8 bytes from it, that is
// up to 3 bytes past the newline of the shortest row. With CarriageReturns a
// carriage return may come before the newline; without, a row ending so is a
// mismatch. Any bytes give a length of 5 to 12 and no fault.
template <bool CarriageReturns>
inline DecodedField decode_field(const unsigned char* sep) {
    const uint64_t w = load_be64(sep);
    // The point (0x2E) has bit 4 clear, every digit (0x30-0x39) has it set:
    // the first clear bit 4 of bytes 2 to 4 (bits 44, 36, 28) is the point,
    // and lz = 19, 27 or 35 leading zeros come before it (64 without one).
    // Byte 1 may be a sign, which has it clear too.
    const auto lz = static_cast<unsigned>(std::countl_zero(~w & 0x0000'1010'1000'0000ULL));
    // The point is byte lz / 8 of the row from its separator; the key runs
    // on 3 bytes more: shifting the rest out leaves it, newline lowest.
    const unsigned length = (lz >> 3) + 3;
    const uint64_t key = w >> ((43 - lz) & 63);
    if constexpr (CarriageReturns) {
        // A carriage return before the newline: one byte more.
        const unsigned carriage_return = (key & 0xFF) == '\r';
        const uint64_t crlf_key = w >> ((43 - lz - 8 * carriage_return) & 63);
        const uint64_t slot = field_slot(key) | (FIELD_CR_SLOT * carriage_return);
        return {FIELD_TABLE.tenths[slot], length + carriage_return, FIELD_TABLE.keys[slot] ^ crlf_key};
    } else {
        const uint64_t slot = field_slot(key);
        return {FIELD_TABLE.tenths[slot], length, FIELD_TABLE.keys[slot] ^ key};
    }
}
