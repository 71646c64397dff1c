#include "engine/chunk_scanner.h"

#include <algorithm>
#include <cassert>

#include "engine/bytes.h"
#include "engine/temperature.h"

// Names of 16 bytes or more: fold in whole words from byte 16 on until the
// word that holds the separator. w0 and w1 are the name's first 16 bytes.
//
// The search is bounded for rows without a separator: after a word that
// starts at or past the cursor's end, the separator is taken to be at that
// word's start. A well-formed row never gets there (its separator lies before
// its newline, at or before the end). The first word loaded starts at most
// 15 bytes after the row's start and every later one at most 7 bytes after
// the end, so nothing past end + 22 is loaded, and the separator lies at most
// at end + 22, which keeps the decoder's load below end + 31.
LocatedStation locate_long_station(StationTable& table, const unsigned char* base, uint64_t p, uint64_t end,
                                   uint64_t w0, uint64_t w1) {
    uint64_t acc = w0 ^ w1;
    uint64_t q = p + 16;
    uint64_t x = load_le64(base + q);
    uint64_t t = byte_match_mask(x, SEPARATOR_BYTES);
    while (t == 0 && q < end) {
        acc ^= x;
        q += 8;
        x = load_le64(base + q);
        t = byte_match_mask(x, SEPARATOR_BYTES);
    }
    uint64_t sep = q;
    uint64_t last = 0x3B00000000000000ULL;  // unbounded search failed: malformed row
    if (t != 0) {
        // The lowest set bit of t is bit b = 8k + 7 for the separator at byte
        // k; shifting left by 63 - b moves the last k name bytes and the
        // separator to the top k + 1 bytes and clears the rest.
        const auto b = static_cast<unsigned>(std::countr_zero(t));
        last = x << (63 - b);
        sep = q + (b >> 3);
    }
    const uint64_t fold = acc ^ last;
    return {insert_probe(table, base, p, sep - p, fold, slot_hash(fold), w0, w1), sep};
}

uint64_t next_newline(const MappedInput& input, uint64_t from, uint64_t fast_end) {
    assert(from < fast_end);
    const unsigned char* base = input.base;
    for (; from + 8 <= fast_end; from += 8) {
        const uint64_t t = byte_match_mask(load_le64(base + from), NEWLINE_BYTES);
        if (t != 0) {
            return std::min(from + first_match_index(t), fast_end - 1);
        }
    }
    for (; from < fast_end; ++from) {
        if (base[from] == '\n') return from;
    }
    return fast_end - 1;
}

void scan_chunk(StationTable& table, const MappedInput& input, uint64_t fast_end, uint64_t claim) {
    assert(claim < fast_end);
    const uint64_t e = next_newline(input, std::min(claim + CHUNK_BYTES, fast_end - 1), fast_end);
    const uint64_t s = claim == 0 ? 0 : next_newline(input, claim, fast_end) + 1;
    if (e <= s) return;
    const uint64_t third = (e - s) / 3;
    const uint64_t a = next_newline(input, s + third, fast_end);
    const uint64_t b = next_newline(input, s + 2 * third, fast_end);
    const unsigned char* base = input.base;
    StationSlot* const slots = table.slots;

    // The three cursors, as plain locals so that they stay in registers.
    uint64_t pos0 = s, pos1 = a + 1, pos2 = b + 1;
    const uint64_t end0 = a, end1 = b, end2 = e;

    // Three independent rows in flight: the three name steps, then the three
    // decodes, then the three updates.
    while (pos0 < end0 && pos1 < end1 && pos2 < end2) {
        const LocatedSlot l0 = locate_row(table, slots, base, pos0, end0);
        const LocatedSlot l1 = locate_row(table, slots, base, pos1, end1);
        const LocatedSlot l2 = locate_row(table, slots, base, pos2, end2);
        const DecodedTemperature d0 = decode_temperature(base, l0.sep);
        const DecodedTemperature d1 = decode_temperature(base, l1.sep);
        const DecodedTemperature d2 = decode_temperature(base, l2.sep);
        pos0 = d0.next;
        pos1 = d1.next;
        pos2 = d2.next;
        add_reading(*l0.slot, static_cast<int32_t>(d0.value));
        add_reading(*l1.slot, static_cast<int32_t>(d1.value));
        add_reading(*l2.slot, static_cast<int32_t>(d2.value));
    }
    // Leftovers, cursor by cursor.
    const uint64_t pos[3] = {pos0, pos1, pos2};
    const uint64_t end[3] = {end0, end1, end2};
    for (int i = 0; i < 3; ++i) {
        for (uint64_t p = pos[i]; p < end[i];) {
            const LocatedSlot l = locate_row(table, slots, base, p, end[i]);
            const DecodedTemperature d = decode_temperature(base, l.sep);
            p = d.next;
            add_reading(*l.slot, static_cast<int32_t>(d.value));
        }
    }
}

std::vector<StationRecord> run_worker(const MappedInput& input, std::atomic<uint64_t>& chunk_cursor,
                                      uint64_t fast_end) {
    StationTable table = create_table();
    for (;;) {
        // Only the claim itself must be atomic; the input is complete before
        // any worker starts and the table is private.
        const uint64_t claim = chunk_cursor.fetch_add(CHUNK_BYTES, std::memory_order_relaxed);
        if (claim >= fast_end) break;
        scan_chunk(table, input, fast_end, claim);
    }
    std::vector<StationRecord> records;
    collect_table(table, records);
    release_table(table);
    return records;
}
