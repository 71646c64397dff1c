#include "engine/chunk_scanner.h"

#include <algorithm>
#include <cassert>

#include "engine/bytes.h"
#include "engine/field_table.h"

// Names of 16 bytes or more. One pass over 16-byte windows from byte 16 on:
// a window without the separator is folded in whole (its two 8-byte groups);
// in the window that holds it, a group before the separator's own is folded
// in, and last the separator's group, taken as the 8 bytes that end with the
// separator with the bytes of earlier groups cleared.
//
// The search is bounded for rows without a separator: after a window that
// starts at or past the cursor's end, the separator is taken to be at that
// window's start. A well-formed row never gets there (its separator lies
// before its newline, at or before the end). Every window starts at most 15
// bytes after the end, so nothing past end + 30 is loaded, the separator lies
// at most at end + 30, and the decoder's load ends at most at end + 38.
LocatedSlot locate_long_station(StationTable& table, const unsigned char* base, uint64_t p, uint64_t end,
                                uint64_t w0, uint64_t w1) {
    uint64_t fold = w0 ^ w1;
    uint64_t q = p + 16;
    unsigned bits = separator_bits(base + q);
    while (bits == 0 && q < end) {
        fold ^= load_le64(base + q) ^ load_le64(base + q + 8);
        q += 16;
        bits = separator_bits(base + q);
    }
    const auto k = static_cast<uint64_t>(std::countr_zero(bits | 0x10000u)) & 15;  // 0 when none
    const uint64_t sep = q + k;
    // A separator in the window's second group: its first group is whole.
    const uint64_t second = 0 - (k >> 3);  // all ones when k >= 8
    fold ^= load_le64(base + q) & second;
    const uint64_t group = q + (k & 8);
    // The last name bytes and the separator, n = sep - group + 1 of them (1
    // to 8), as the top bytes of a word whose low 8 - n bytes are zero.
    const uint64_t n = sep - group + 1;
    fold ^= load_le64(base + sep - 7) & (~uint64_t{0} << (8 * (8 - n)));
    // The first probe in line, as for short names; the walk only when another
    // station holds the first slot or the name is new.
    const uint64_t len = sep - p;
    StationSlot* const slots = table.slots;
    const uint32_t first = slot_hash(fold);
    if (slot_holds_name(slots[first], base + p, len, fold, w0, w1)) [[likely]] {
        return {slots + first, sep};
    }
    return {slots + insert_probe(table, base, p, len, fold, first, w0, w1), sep};
}

uint64_t next_newline(const unsigned char* base, uint64_t from, uint64_t last) {
    assert(from <= last && base[last] == '\n');
    for (; from + 8 <= last + 1; from += 8) {
        const uint64_t t = byte_match_mask(load_le64(base + from), NEWLINE_BYTES);
        if (t != 0) {
            return std::min(from + first_match_index(t), last);
        }
    }
    while (base[from] != '\n') ++from;
    return from;
}

namespace {

template <bool CarriageReturns>
ScannedRows scan_rows_of(StationTable& table, const unsigned char* base, uint64_t s, uint64_t e) {
    const uint64_t third = (e - s) / 3;
    const uint64_t a = next_newline(base, s + third, e);
    const uint64_t b = next_newline(base, s + 2 * third, e);
    StationSlot* const slots = table.slots;

    // The three cursors, as plain locals so that they stay in registers.
    uint64_t pos0 = s, pos1 = a + 1, pos2 = b + 1;
    const uint64_t end0 = a, end1 = b, end2 = e;
    uint64_t mismatches = 0;  // nonzero once any row's field is not an accepted one
    uint64_t steps = 0;

    // Three independent rows in flight: the three name steps, then the three
    // decodes, then the three updates. A cursor has rows while its position
    // is at most its end, the newline that ends its last row: an empty line
    // is a row (a malformed one) that starts on that newline.
    while (pos0 <= end0 && pos1 <= end1 && pos2 <= end2) {
        const LocatedSlot l0 = locate_row(table, slots, base, pos0, end0);
        const LocatedSlot l1 = locate_row(table, slots, base, pos1, end1);
        const LocatedSlot l2 = locate_row(table, slots, base, pos2, end2);
        const DecodedField d0 = decode_field<CarriageReturns>(base + l0.sep);
        const DecodedField d1 = decode_field<CarriageReturns>(base + l1.sep);
        const DecodedField d2 = decode_field<CarriageReturns>(base + l2.sep);
        pos0 = l0.sep + d0.length;
        pos1 = l1.sep + d1.length;
        pos2 = l2.sep + d2.length;
        mismatches |= d0.mismatch | d1.mismatch | d2.mismatch;
        ++steps;
        add_reading(*l0.slot, d0.value);
        add_reading(*l1.slot, d1.value);
        add_reading(*l2.slot, d2.value);
    }
    uint64_t rows = 3 * steps;
    // Leftovers, cursor by cursor.
    const uint64_t pos[3] = {pos0, pos1, pos2};
    const uint64_t end[3] = {end0, end1, end2};
    for (int i = 0; i < 3; ++i) {
        for (uint64_t p = pos[i]; p <= end[i]; ++rows) {
            const LocatedSlot l = locate_row(table, slots, base, p, end[i]);
            const DecodedField d = decode_field<CarriageReturns>(base + l.sep);
            p = l.sep + d.length;
            mismatches |= d.mismatch;
            add_reading(*l.slot, d.value);
        }
    }
    // Rows whose fields all matched ended exactly on newlines: each key holds
    // its row's line end, and no name holds a newline (the name step stops at
    // one). So they were the chunk's rows, each read once.
    return {rows, mismatches == 0};
}

}  // namespace

ScannedRows scan_rows(StationTable& table, const unsigned char* base, uint64_t s, uint64_t e, bool carriage_returns) {
    assert(s <= e && base[e] == '\n');
    return carriage_returns ? scan_rows_of<true>(table, base, s, e) : scan_rows_of<false>(table, base, s, e);
}
