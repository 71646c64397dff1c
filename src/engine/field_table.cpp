#include "engine/field_table.h"

namespace {

// The key of the field `text` (without separator and line end).
constexpr uint64_t key_of(const char* text, unsigned len, bool carriage_return) {
    uint64_t key = ';';
    for (unsigned k = 0; k < len; ++k) key = key << 8 | static_cast<unsigned char>(text[k]);
    if (carriage_return) key = key << 8 | '\r';
    return key << 8 | '\n';
}

struct Built {
    FieldTable table;
    unsigned keys = 0;
    unsigned collisions = 0;
};

// Every accepted field: d.d, dd.d (a leading zero included), -d.d and -dd.d,
// each ending with a newline, or with a carriage return and a newline.
constexpr Built build() {
    Built b{};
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
                    const uint64_t key = key_of(text, len, carriage_return != 0);
                    // The slot is picked from the key without its newline
                    // when a carriage return precedes it, as the decoder does.
                    const uint64_t slot =
                        gather_slot_bits(carriage_return ? key >> 8 : key) | (carriage_return ? FIELD_CR_SLOT : 0);
                    if (b.table.keys[slot] != 0) ++b.collisions;
                    b.table.keys[slot] = key;
                    b.table.tenths[slot] = static_cast<int16_t>(negative ? -value : value);
                    ++b.keys;
                }
            }
        }
    }
    return b;
}

constexpr Built BUILT = build();
static_assert(BUILT.keys == 2 * (100 + 1000 + 100 + 1000), "every accepted field, with either line end");
static_assert(BUILT.collisions == 0, "every accepted field has a slot of its own");

}  // namespace

const FieldTable FIELD_TABLE = BUILT.table;
