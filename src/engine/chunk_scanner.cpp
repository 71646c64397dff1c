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
uint32_t locate_long_station(StationTable& table, RowCursor& cursor, uint64_t w0, uint64_t w1) {
    const unsigned char* base = cursor.input.base;
    const uint64_t p = cursor.pos;
    uint64_t acc = w0 ^ w1;
    uint64_t q = p + 16;
    uint64_t x = load_le64(base + q);
    uint64_t t = byte_match_mask(x, SEPARATOR_BYTES);
    while (t == 0 && q < cursor.end) {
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
    const uint64_t len = sep - p;
    cursor.pos = sep;
    return insert_probe(table, base, p, len, fold, slot_hash(fold), w0, w1);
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
    RowCursor cursors[3] = {{input, s, a}, {input, a + 1, b}, {input, b + 1, e}};
    RowCursor& c0 = cursors[0];
    RowCursor& c1 = cursors[1];
    RowCursor& c2 = cursors[2];
    const unsigned char* base = input.base;
    StationSlot* slots = table.slots;

    // Three independent rows in flight: the three name steps, then the three
    // decodes, then the three updates.
    while (c0.pos < c0.end && c1.pos < c1.end && c2.pos < c2.end) {
        const uint32_t s0 = locate_station(table, c0);
        const uint32_t s1 = locate_station(table, c1);
        const uint32_t s2 = locate_station(table, c2);
        const DecodedTemperature d0 = decode_temperature(base, c0.pos);
        const DecodedTemperature d1 = decode_temperature(base, c1.pos);
        const DecodedTemperature d2 = decode_temperature(base, c2.pos);
        c0.pos = d0.next;
        c1.pos = d1.next;
        c2.pos = d2.next;
        add_reading(slots[s0], static_cast<int32_t>(d0.value));
        add_reading(slots[s1], static_cast<int32_t>(d1.value));
        add_reading(slots[s2], static_cast<int32_t>(d2.value));
    }
    for (RowCursor& c : cursors) {
        while (c.pos < c.end) {
            const uint32_t slot = locate_station(table, c);
            const DecodedTemperature d = decode_temperature(base, c.pos);
            c.pos = d.next;
            add_reading(slots[slot], static_cast<int32_t>(d.value));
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
