// Reading a row's temperature through a table of every field that the row
// form accepts: one lookup gives the value, and tells whether the bytes are
// an accepted field at all, so that the fast path checks every row exactly at
// no cost beside the reading.
#pragma once

#include <bit>
#include <cstdint>

#include "core/bytes.h"
#include "core/target.h"

#if defined(__BMI2__) && !defined(VELTRANO_NO_PEXT)
#include <immintrin.h>
#endif

// A field's key: the 8 bytes that end with a row's line end, as a big-endian
// number, the line end in the low byte. Those of ";1.5\n" are 0x3B312E350A,
// above which lie the last bytes of the name (or of the row before): an
// accepted field is 5 to 7 bytes, separator to newline, and a key's mask
// keeps exactly its field's bytes. Whatever the form, the newline (or the
// carriage return before it) is byte 0, the tenths digit byte 1, the point
// byte 2, the units digit byte 3; byte 4 holds ';', the tens digit or '-',
// and byte 5, when byte 4 is not ';', holds ';' or '-': they tell the form
// apart (one digit; two digits or a sign; a sign and two digits).
//
// The keys of all accepted fields that end with a newline differ in these 14
// bits, which pick a key's slot, lowest first: the low four bits of bytes 1,
// 3 and 4, and bits 1 and 2 of byte 5 (';': 01, '-': 10). The tenths and
// units come lowest, so that the slots of the temperatures a file holds lie
// close together. Byte 5 of a field of one digit is a name byte, so its key
// fills the four slots of all its values. Keys that end with a carriage
// return and a newline take the slots above, at FIELD_CR_SLOT, picked by the
// same bits of the key without its newline.
constexpr uint64_t FIELD_SLOT_BITS = 0x0000'060F'0F00'0F00ULL;
constexpr uint64_t FIELD_CR_SLOT = uint64_t{1} << std::popcount(FIELD_SLOT_BITS);
constexpr unsigned FIELD_SLOTS = 2 * FIELD_CR_SLOT;

struct FieldTable {
    // The key whose slot this is, in the bytes of its mask. A free slot has
    // key 0 and a full mask: no key matches it, since a line end is not 0.
    uint64_t keys[FIELD_SLOTS];
    uint64_t masks[FIELD_SLOTS];
    // The key's value in tenths, as a 32-bit word: one sign-extending load
    // gives the row loop its reading in 64 bits, for the sum, and in 32, for
    // the extremes.
    int32_t tenths[FIELD_SLOTS];
    // FIELD_SLOT_BITS, read from here: the parallel bit extract takes its
    // mask from memory, so that the row loop keeps no register for it.
    uint64_t slot_bits;
};
extern const FieldTable FIELD_TABLE;

// A field, read.
struct FieldReading {
    int64_t value;      // tenths, when the field is accepted
    uint64_t mismatch;  // 0 exactly when the field and its line end are accepted
};

namespace VELTRANO_TARGET {

// The bits of FIELD_SLOT_BITS of a key, gathered into the low bits in order:
// a parallel bit extract.
constexpr uint64_t gather_slot_bits(uint64_t key) {
    uint64_t slot = 0;
    unsigned out = 0;
    for (uint64_t bits = FIELD_SLOT_BITS; bits != 0; bits &= bits - 1, ++out) {
        slot |= ((key >> __builtin_ctzll(bits)) & 1) << out;
    }
    return slot;
}

inline uint64_t field_slot(uint64_t key) {
#if defined(__BMI2__) && !defined(VELTRANO_NO_PEXT)
    return _pext_u64(key, FIELD_TABLE.slot_bits);
#else
    // The same bits, group by group: bits 8-11, 24-27, 32-35, 41-42. Also
    // where a parallel bit extract exists but is slow (it is microcoded, some
    // hundreds of cycles, on the first two Zen generations).
    return ((key >> 8) & 0xF) | ((key >> 20) & 0xF0) | ((key >> 24) & 0xF00) | ((key >> 29) & 0x3000);
#endif
}

// Reads the field whose line end is the byte at `line_end`, from the key of
// the 8 bytes that end there (so up to 7 bytes before it are read). The field
// is accepted when the bytes that end there are ';', a temperature of the
// row form and the line end: a newline, or with CarriageReturns also a
// carriage return and a newline (without, such a field is a mismatch).
//
// The fast path calls it with the first mark after a row's separator: with
// no ';' or newline between the two, a ';' that begins an accepted field can
// only be the separator itself, so the field read is the row's whole field.
template <bool CarriageReturns>
inline FieldReading read_field(const unsigned char* line_end) {
    const uint64_t key = load_be64(line_end - 7);
    uint64_t slot = field_slot(key);
    if constexpr (CarriageReturns) {
        // A carriage return before the newline: the slot is picked without
        // the newline, among those of keys that have one.
        const uint64_t carriage_return = ((key >> 8) & 0xFF) == '\r';
        slot = field_slot(key >> (8 * carriage_return)) | (FIELD_CR_SLOT * carriage_return);
    }
    return {FIELD_TABLE.tenths[slot], (FIELD_TABLE.keys[slot] ^ key) & FIELD_TABLE.masks[slot]};
}

}  // namespace VELTRANO_TARGET
