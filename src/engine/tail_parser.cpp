#include "engine/tail_parser.h"

void parse_row_scalar(RowCursor& cursor, StationTable& table) {
    const unsigned char* base = cursor.input.base;
    const uint64_t p = cursor.pos;
    const uint64_t end = cursor.end;

    // Separator.
    uint64_t sep = p;
    while (sep < end && base[sep] != ';') {
        ++sep;
    }
    if (sep == end) {
        cursor.pos = end;
        return;
    }
    const uint64_t len = sep - p;

    // Temperature: optional sign, integer digits up to ".", one fractional
    // digit. Unsigned arithmetic: a run of junk where digits belong wraps
    // instead of overflowing.
    uint64_t q = sep + 1;
    bool negative = false;
    if (q < end && base[q] == '-') {
        negative = true;
        ++q;
    }
    uint32_t value = 0;
    while (q < end && base[q] != '.') {
        value = value * 10 + static_cast<uint32_t>(base[q] - '0');
        ++q;
    }
    if (q + 1 >= end) {  // no "." or no fractional digit before the end
        cursor.pos = end;
        return;
    }
    value = value * 10 + static_cast<uint32_t>(base[q + 1] - '0');
    const auto t = static_cast<int32_t>(negative ? 0 - value : value);
    cursor.pos = q + 3;  // past ".", the fractional digit and the line terminator

    const NameWords words = name_words(base + p, len);
    const uint64_t fold = name_fold(base + p, len, words);
    const uint32_t index = insert_probe(table, base, p, len, fold, slot_hash(fold), words.word0, words.word1);
    add_reading(table.slots[index], t);
}
