#include "engine/field_table.h"

namespace {

// The key of the field `text` (without separator and line end), and its
// length in bytes, separator and line end included.
struct Key {
    uint64_t key;
    unsigned bytes;
};
constexpr Key key_of(const char* text, unsigned len, bool carriage_return) {
    uint64_t key = ';';
    for (unsigned k = 0; k < len; ++k) key = key << 8 | static_cast<unsigned char>(text[k]);
    if (carriage_return) key = key << 8 | '\r';
    return {key << 8 | '\n', len + 2 + (carriage_return ? 1 : 0)};
}

struct Built {
    FieldTable table;
    unsigned keys = 0;
    unsigned collisions = 0;
};

// Bits 1 and 2 of byte 5 of a key.
constexpr uint64_t BYTE5_SLOT_BITS = 0x0000'0600'0000'0000ULL;
static_assert((FIELD_SLOT_BITS & BYTE5_SLOT_BITS) == BYTE5_SLOT_BITS);

// Every accepted field: d.d, dd.d (a leading zero included), -d.d and -dd.d,
// each ending with a newline, or with a carriage return and a newline.
constexpr Built build() {
    Built b{};
    b.table.slot_bits = FIELD_SLOT_BITS;
    for (uint64_t& mask : b.table.masks) mask = ~uint64_t{0};
    for (int carriage_return = 0; carriage_return < 2; ++carriage_return) {
        for (int negative = 0; negative < 2; ++negative) {
            for (int digits = 1; digits <= 2; ++digits) {
                for (int value = 0; value < (digits == 1 ? 100 : 1000); ++value) {
                    char text[6] = {};
                    unsigned len = 0;
                    if (negative) text[len++] = '-';
                    if (digits == 2) text[len++] = static_cast<char>('0' + value / 100);
                    text[len++] = static_cast<char>('0' + value / 10 % 10);
                    text[len++] = '.';
                    text[len++] = static_cast<char>('0' + value % 10);
                    const Key key = key_of(text, len, carriage_return != 0);
                    // The slot is picked from the key without its newline
                    // when a carriage return precedes it, as the reader does.
                    const uint64_t picked = carriage_return ? key.key >> 8 : key.key;
                    // A field of one digit leaves byte 5 to the name: its
                    // key takes the slots of all four values of its bits.
                    const bool name_in_byte5 = len == 3;
                    for (uint64_t byte5 = 0; byte5 < (name_in_byte5 ? 4 : 1); ++byte5) {
                        const uint64_t bits = name_in_byte5 ? (picked & ~BYTE5_SLOT_BITS) | byte5 << 41 : picked;
                        const uint64_t slot = gather_slot_bits(bits) | (carriage_return ? FIELD_CR_SLOT : 0);
                        if (b.table.keys[slot] != 0) ++b.collisions;
                        b.table.keys[slot] = key.key;
                        b.table.masks[slot] = ~uint64_t{0} >> (64 - 8 * key.bytes);
                        b.table.tenths[slot] = static_cast<int32_t>(negative ? -value : value);
                    }
                    ++b.keys;
                }
            }
        }
    }
    return b;
}

constexpr Built BUILT = build();
static_assert(BUILT.keys == 2 * (100 + 1000 + 100 + 1000), "every accepted field, with either line end");
static_assert(BUILT.collisions == 0, "every accepted field has slots of its own");

}  // namespace

const FieldTable FIELD_TABLE = BUILT.table;
