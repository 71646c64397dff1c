// Reading a row's temperature through a table of every field that the row
// form accepts: one lookup gives the value, and tells whether the bytes are
// an accepted field at all, so that the fast path checks every row exactly at
// no cost beside the reading.
#pragma once

#include <bit>
#include <cstdint>

#include "engine/bytes.h"
#include "engine/target.h"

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
    int16_t tenths[FIELD_SLOTS];
};
extern const FieldTable FIELD_TABLE;

// A field, read.
struct FieldReading {
    int32_t value;      // tenths, when the field is accepted
    uint64_t mismatch;  // 0 exactly when the field and its line end are accepted
};

// Reading a field by arithmetic: once a row's separator and line end are
// known, the field's length and whether it starts with '-' tell its form
// apart, and the 8 bytes that end with the line end are checked against that
// form and turned into tenths with a few word operations and constants of a
// form, which all fit in some hundred bytes: no lookup that the data cache
// might not hold.
//
// A form's bytes, from the separator to the newline, as they lie in the word
// of the 8 bytes that end with the newline (little-endian: the newline is
// byte 7): 'd' a digit, every other byte itself. The bytes below the
// separator belong to the name (or the row before) and are not looked at.
struct FieldForm {
    uint64_t expected;  // the form's bytes, '0' for a digit, 0 below the separator
    uint64_t add;       // 0x76 in each digit's byte
    uint64_t check;     // 0xFF in each byte of the form but the digits, 0x80 in a digit's
    int64_t sign;       // 1, or -1 for a form with '-'; 0 for no form
};

// Forms by (separator-to-line-end distance mod 8) * 2 + (a '-' after the
// separator): ";d.d" 4, ";dd.d" and ";-d.d" 5, ";-dd.d" 6. Every other entry
// matches nothing (it expects a zero in byte 7, where a line end is). A
// distance of 8 or more takes the entry of a shorter one, whose ';' it
// expects between the separator and the line end, where no ';' is: no match.
struct FieldForms {
    FieldForm forms[16];
};
constexpr FieldForms FIELD_FORMS = [] {
    FieldForms t{};
    for (FieldForm& f : t.forms) f = {0, 0, uint64_t{0xFF} << 56, 0};
    const auto set = [&t](const char* text, unsigned len, bool negative) {
        FieldForm f{0, 0, 0, negative ? -1 : 1};
        // text is the form from the separator to the newline: len + 1 bytes.
        for (unsigned k = 0; k <= len; ++k) {
            const unsigned byte = 8 - (len + 1) + k;
            const bool digit = text[k] == 'd';
            f.expected |= uint64_t{static_cast<unsigned char>(digit ? '0' : text[k])} << (8 * byte);
            f.add |= uint64_t{digit ? 0x76u : 0u} << (8 * byte);
            f.check |= uint64_t{digit ? 0x80u : 0xFFu} << (8 * byte);
        }
        t.forms[(len % 8) * 2 + (negative ? 1 : 0)] = f;
    };
    set(";d.d\n", 4, false);
    set(";dd.d\n", 5, false);
    set(";-d.d\n", 5, true);
    set(";-dd.d\n", 6, true);
    return t;
}();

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
    return _pext_u64(key, FIELD_SLOT_BITS);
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

// Reads the field between the separator at `sep` and the line end at
// `line_end`, the next mark after it (so no ';' or newline lies between
// them), by arithmetic; the same reading as read_field. Reads the 8 bytes
// that end at the line end, and the byte after the separator.
//
// A digit's byte d is checked as (d ^ '0') < 10: adding 0x76 sets its top
// bit from 10 on, and it has that bit already from 0x80 on (where the sum
// may carry into the byte above, which then fails anyway). The digits, each
// in the low bits of its byte once the form's bytes are taken out, sit as
// the spec-like layout tens, units at one byte above, tenths two further:
// one multiplication by 100 * 2^24 + 10 * 2^16 + 1 sums them at bit 24 (the
// products of other pairs fall below bit 24 or from bit 34 on).
template <bool CarriageReturns>
inline FieldReading read_field_between(const unsigned char* sep, const unsigned char* line_end) {
    uint64_t flip = 0, newline = 0;
    if constexpr (CarriageReturns) {
        // A carriage return before the newline: the field ends there, and
        // is read as if the carriage return were the newline, which must
        // then be one (not a ';').
        const uint64_t carriage_return = line_end[-1] == '\r';
        newline = *line_end ^ '\n';
        line_end -= carriage_return;
        flip = (carriage_return * uint64_t{'\r' ^ '\n'}) << 56;
    }
    const uint64_t negative = sep[1] == '-';
    const FieldForm& form = FIELD_FORMS.forms[(static_cast<uint64_t>(line_end - sep) % 8) * 2 + negative];
    const uint64_t z = load_le64(line_end - 7) ^ form.expected ^ flip;
    const uint64_t mismatch = (((z + form.add) | z) & form.check) | newline;
    const uint64_t digits = ((z >> 24) * 0x640A0001) >> 24 & 0x3FF;
    return {static_cast<int32_t>(static_cast<int64_t>(digits) * form.sign), mismatch};
}

}  // namespace VELTRANO_TARGET
