#include "engine/chunk_scanner.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "engine/bytes.h"
#include "engine/field_table.h"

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

// Masks that cut a row's first two words down to the name words of a name of
// `len` bytes (0 to 15), taken from NAME_MASKS: word0 keeps the low len + 1
// bytes (all 8 from len 7 on); word1 is 0 below len 8, else keeps its low
// len - 7 bytes.
struct ShortNameMasks {
    uint64_t word0[16];
    uint64_t word1[16];
};
constexpr ShortNameMasks SHORT_NAME_MASKS = [] {
    ShortNameMasks m{};
    for (unsigned len = 0; len < 16; ++len) {
        m.word0[len] = NAME_MASKS[len < 8 ? len : 8];
        m.word1[len] = len < 8 ? 0 : NAME_MASKS[len - 8];
    }
    return m;
}();

// Names of 16 bytes or more, out of line: the first probe in line, as for
// short names; the walk only when another station holds the first slot or
// the name is new.
[[gnu::noinline]] StationSlot* locate_long(StationTable& table, const unsigned char* name, uint64_t len,
                                           uint64_t w0, uint64_t w1) {
    const uint64_t fold = long_name_fold(w0, w1, len);
    StationSlot* const slot = first_slot(table.slots, fold);
    if (slot_holds_name(*slot, name, len, fold, w0, w1)) [[likely]] return slot;
    return insert_probe(table, name, len, fold, w0, w1);
}

// The station of the name of `len` bytes at `name`. A name of up to 15 bytes
// takes its words from the first 16 bytes, cut by its length, with the
// separator that follows it; they hold all of it.
inline StationSlot* locate(StationTable& table, StationSlot* slots, const unsigned char* name, uint64_t len) {
    const uint64_t w0 = load_le64(name);
    const uint64_t w1 = load_le64(name + 8);
    if (len < 16) [[likely]] {
        const uint64_t word0 = w0 & SHORT_NAME_MASKS.word0[len];
        const uint64_t word1 = w1 & SHORT_NAME_MASKS.word1[len];
        return probe_short(table, slots, name, len, word0, word1, word0 ^ word1);
    }
    return locate_long(table, name, len, w0, w1);
}

// A row, stepped over: its station's slot, its temperature, whether its
// field differed from an accepted one, the next row's offset.
struct SteppedRow {
    StationSlot* slot;
    int32_t value;
    uint64_t mismatch;
    const unsigned char* next;
};

// The row of `slot` whose line end is the byte at `line_end`, the first mark
// after its separator.
template <bool CarriageReturns>
inline SteppedRow row_to(StationSlot* slot, const unsigned char* line_end) {
    const FieldReading field = read_field<CarriageReturns>(line_end);
    return {slot, field.value, field.mismatch, line_end + 1};
}

// The marks of the 64 bytes at p, in one window or two.
inline uint64_t row_marks64(const unsigned char* p) {
    if constexpr (ROW_WINDOW == 64) {
        return row_marks(p);
    } else {
        return row_marks(p) | row_marks(p + 32) << 32;
    }
}

// A row whose separator and line end are not both in its first 64 bytes,
// out of line: `marks` are those bytes' (one at most), and the search goes on
// 64 bytes at a time. It goes on only while the bytes start at or before the
// cursor's end, which is a newline, so a search ends there at the latest. A
// row whose first mark is that newline has no separator: it reads as a field
// that matches nothing, and ends the cursor.
template <bool CarriageReturns>
[[gnu::noinline]] SteppedRow step_long_row(StationTable& table, const unsigned char* row, const unsigned char* end,
                                           uint64_t marks) {
    uint64_t offset = 0;
    while (marks == 0) marks = row_marks64(row + (offset += 64));
    const uint64_t sep = offset + std::countr_zero(marks);
    StationSlot* const slot = locate(table, table.slots, row, sep);
    if (row + sep >= end) return {slot, 0, 1, end + 1};
    marks &= marks - 1;
    while (marks == 0) marks = row_marks64(row + (offset += 64));
    return row_to<CarriageReturns>(slot, row + offset + std::countr_zero(marks));
}

// One row from `row`, at or before the cursor's end `end`: its first two
// marks are its separator and its line end, when it is well formed.
template <bool CarriageReturns>
inline SteppedRow step_row(StationTable& table, StationSlot* slots, const unsigned char* row,
                           const unsigned char* end) {
    uint64_t marks = row_marks(row);
    // Fewer than two marks: the row runs on past its window. With windows of
    // 32 bytes the next one comes in line, for the rows of up to 64 bytes
    // that long station names make; longer rows go out of line. Past this,
    // neither count below meets a zero word.
    uint64_t after_sep = marks & (marks - 1);
    if (after_sep == 0) [[unlikely]] {
        if constexpr (ROW_WINDOW == 32) {
            marks |= row_marks(row + 32) << 32;
            after_sep = marks & (marks - 1);
        }
        if (after_sep == 0) return step_long_row<CarriageReturns>(table, row, end, marks);
    }
    const auto sep = static_cast<uint64_t>(__builtin_ctzll(marks));
    const auto line_end = static_cast<uint64_t>(__builtin_ctzll(after_sep));
    StationSlot* const slot = locate(table, slots, row, sep);
    return row_to<CarriageReturns>(slot, row + line_end);
}

// How many cursors scan a chunk's rows in lock step. A row's step waits on
// the step before it in the same cursor only for the load of its window and
// the count that finds its line end; the rest (name, field, update) runs
// beside the next rows, so a few independent cursors keep a core busy, and
// more only crowd its registers.
#ifndef VELTRANO_CURSORS
#define VELTRANO_CURSORS 2
#endif
constexpr int CURSORS = VELTRANO_CURSORS;

template <bool CarriageReturns>
ScannedRows scan_rows_of(StationTable& table, const unsigned char* base, uint64_t s, uint64_t e) {
    // The chunk cut into CURSORS runs of whole rows, each ending at a newline.
    const unsigned char* pos[CURSORS];
    const unsigned char* end[CURSORS];
    const uint64_t share = (e - s) / CURSORS;
    pos[0] = base + s;
    for (int i = 0; i + 1 < CURSORS; ++i) {
        end[i] = base + next_newline(base, s + (i + 1) * share, e);
        pos[i + 1] = end[i] + 1;
    }
    end[CURSORS - 1] = base + e;
    StationSlot* const slots = table.slots;
    uint64_t mismatches = 0;  // nonzero once any row's field is not an accepted one
    uint64_t steps = 0;

    // Independent rows in flight, one from each cursor: each row's step and
    // update depend on nothing of the other cursors' rows, so the processor
    // runs them side by side, while each row's values live only until its
    // update. A cursor has rows while its position is at most its end, the
    // newline that ends its last row: an empty line is a row (a malformed
    // one) that starts on that newline.
    const auto all_have_rows = [&] {
        bool all = true;
        for (int i = 0; i < CURSORS; ++i) all &= pos[i] <= end[i];
        return all;
    };
    while (all_have_rows()) {
        for (int i = 0; i < CURSORS; ++i) {
            const SteppedRow r = step_row<CarriageReturns>(table, slots, pos[i], end[i]);
            pos[i] = r.next;
            mismatches |= r.mismatch;
            add_reading(*r.slot, r.value);
        }
        ++steps;
    }
    uint64_t rows = CURSORS * steps;
    // Leftovers, cursor by cursor; each cursor named by a constant, so that
    // no cursor's position needs an address, and all stay in registers.
    const auto drain = [&](const unsigned char* p, const unsigned char* last) {
        for (; p <= last; ++rows) {
            const SteppedRow r = step_row<CarriageReturns>(table, slots, p, last);
            p = r.next;
            mismatches |= r.mismatch;
            add_reading(*r.slot, r.value);
        }
    };
    [&]<size_t... I>(std::index_sequence<I...>) {
        (drain(pos[I], end[I]), ...);
    }(std::make_index_sequence<CURSORS>{});
    // Rows whose fields all matched ended exactly on newlines: each key holds
    // its row's line end, and no name holds a newline (its separator is the
    // first mark). So they were the chunk's rows, each read once.
    return {rows, mismatches == 0};
}

}  // namespace

StationSlot* locate_name(StationTable& table, const unsigned char* name, uint64_t len) {
    return locate(table, table.slots, name, len);
}

ScannedRows scan_rows(StationTable& table, const unsigned char* base, uint64_t s, uint64_t e, bool carriage_returns) {
    assert(s <= e && base[e] == '\n');
    return carriage_returns ? scan_rows_of<true>(table, base, s, e) : scan_rows_of<false>(table, base, s, e);
}
