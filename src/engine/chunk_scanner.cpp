// The scanner. A portable build compiles this file once for each instruction
// set it carries a scanner for (engine/scan_kernels.cpp), every time into the
// namespace of that instruction set.
#include "engine/chunk_scanner.h"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/bytes.h"
#include "engine/field_table.h"
#include "engine/name_hash.h"
#include "engine/outbox.h"

namespace VELTRANO_TARGET {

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

// The station of the name of `len` bytes at `name`. A name of up to 15 bytes
// takes its words from the first 16 bytes, cut by its length, with the
// separator that follows it; they hold all of it, so the first slot is
// settled by its factors alone: equal factors mean equal names and lengths,
// and a free slot (factors 0) or a long name's slot (no separator in its
// words) never matches. A longer one is settled in line when its first slot holds
// it, as most rows' names are. The walk and the insert are out of line, after
// which the view is taken again (the table may have grown) and
// `after_insert` runs.
template <typename AfterInsert>
inline StationSlot* locate(StationTable& table, TableView& view, const unsigned char* name, uint64_t len,
                           AfterInsert after_insert) {
    const uint64_t w0 = load_le64(name);
    const uint64_t w1 = load_le64(name + 8);
    KeyedFold keyed;
    if (len < 16) [[likely]] {
        keyed = keyed_fold(view.slot_key, NameFold{w0 & SHORT_NAME_MASKS.word0[len], w1 & SHORT_NAME_MASKS.word1[len]});
        StationSlot* const slot = first_slot(view, keyed);
        if (slot->keyed0 == keyed.a && slot->keyed1 == keyed.b) [[likely]] return slot;
    } else {
        keyed = keyed_fold(view.slot_key, long_name_fold(w0, w1, len));
        StationSlot* const slot = first_slot(view, keyed);
        if (slot_holds_name(*slot, name, len, keyed)) [[likely]] return slot;
    }
    StationSlot* const found = insert_probe(table, name, len, keyed.a, keyed.b);
    view = view_of(table);
    after_insert();
    return found;
}

// What a row loop does with a row: find its station (`take`), then add the
// row's reading to what it found (`add`).
//
// Where a row loop stops: rows start at or below the address `stop`, that of
// the chunk's last newline until something stops the loop early and sets it
// to 0, below every row; and what did. An address, not a pointer: a pointer
// compared with null by <= gives an unspecified result.
struct Stops {
    uintptr_t stop;
    bool carriage_return = false;  // a block with a carriage return, in a loop that reads none
    bool overrun = false;          // a row asked for a mark past the last newline
    bool table_full = false;       // the table holds as many stations as it may
};

// Into a table: the station's slot. Once the table holds `limit` stations,
// the loop stops after the row (a check on the insert alone).
struct TableSink {
    StationTable& table;
    TableView view;
    uint64_t limit;
    Stops* stops;
    TableSink(StationTable& t, uint64_t station_limit, Stops* loop_stops)
        : table(t), view(view_of(t)), limit(station_limit), stops(loop_stops) {}
    StationSlot* take(const unsigned char* name, uint64_t len) {
        return locate(table, view, name, len, [this] {
            if (table.stations >= limit) {
                stops->table_full = true;
                stops->stop = 0;
            }
        });
    }
    static void add(StationSlot* slot, int32_t tenths) { slot->totals.add(tenths); }
};

// 64 bytes from `from` to `to`, in the widest moves there are.
inline void copy64(unsigned char* to, const unsigned char* from) { std::memcpy(to, from, 64); }

// Into outboxes: the row, copied into its partition's outbox (see
// ForwardedRow), its reading written once read. A name's first 64 bytes are
// copied in one go, whatever its length, and its hash reads 16 bytes past
// it: the name starts at least 4 bytes before its row's line end (the
// shortest field), and its separator lies before that, so both lie within
// the chunk's over-read allowance; the outbox's slack takes the copy.
struct ForwardSink {
    Forwarding to;
    ForwardedRow* take(const unsigned char* name, uint64_t len) {
        static_assert(OUTBOX_SLACK >= 64 && SCAN_OVERREAD_BYTES >= 64 - 4);
        const uint64_t hash = name_hash<true>(*to.key, name, len);
        Outbox& box = to.boxes[hash & (PARTITIONS - 1)];
        const uint64_t bytes = forwarded_row_bytes(len);
        if (box.used + bytes > box.capacity) [[unlikely]] reserve_outbox(box, bytes);
        unsigned char* const at = box.bytes + box.used;
        box.used += bytes;
        auto* const header = reinterpret_cast<ForwardedRow*>(at);
        header->hash = hash;
        header->name_len = static_cast<uint32_t>(len);
        copy64(at + sizeof(ForwardedRow), name);
        for (uint64_t o = 64; o < len; o += 32) std::memcpy(at + sizeof(ForwardedRow) + o, name + o, 32);
        return header;
    }
    static void add(ForwardedRow* row, int32_t tenths) { row->tenths = tenths; }
};

// The marks of a chunk, taken in order: a 64-byte aligned block and its
// marks not yet taken; and the marks of the block after it, found ahead of
// need, so that a row whose marks run on into the next block does not wait
// for that block's load and compare. `ahead` is 0 where the next block is not
// taken in line: it has no mark, or a carriage return that the loop does not
// read, or the block is the chunk's last.
struct Marks {
    const unsigned char* block;
    uint64_t marks;
    uint64_t ahead;
};

// The end of a chunk's rows.
struct ChunkEnd {
    const unsigned char* last;        // the chunk's last newline
    const unsigned char* last_block;  // the block that holds it
};

// Finds the marks of the block after m's.
template <bool CarriageReturns>
inline void look_ahead(Marks& m, const ChunkEnd& end) {
    if (m.block == end.last_block) [[unlikely]] {
        m.ahead = 0;
        return;
    }
    const BlockMarks b = block_marks<!CarriageReturns>(m.block + BLOCK_BYTES);
    m.ahead = b.carriage_return ? 0 : b.marks;
}

// The next block with a mark, once the current one has none left and the
// next is not taken in line, out of line: for rows that run on past a block
// without one, for a block with a carriage return while the loop reads rows
// without them, and at the chunk's end. The block that holds the chunk's last
// newline is the last one looked at: a row that asks for a mark past it had
// none of its own (a malformed one, or the row after the last), and gets the
// last newline again, with the loop stopped and the overrun recorded.
template <bool CarriageReturns>
[[gnu::noinline]] Marks next_block(Marks m, const ChunkEnd& end, Stops* stops) {
    while (m.marks == 0) {
        if (m.block == end.last_block) {
            stops->overrun = true;
            stops->stop = 0;
            return {m.block, uint64_t{1} << (end.last - m.block), 0};
        }
        m.block += BLOCK_BYTES;
        const BlockMarks b = block_marks<!CarriageReturns>(m.block);
        m.marks = b.marks;
        if (b.carriage_return) {
            stops->carriage_return = true;
            stops->stop = 0;
        }
    }
    look_ahead<CarriageReturns>(m, end);
    return m;
}

// The next mark: of the current block, or else of the next one, found ahead;
// out of line where that one is not taken in line.
template <bool CarriageReturns>
inline const unsigned char* next_mark(Marks& m, const ChunkEnd& end, Stops* stops) {
    if (m.marks == 0) [[unlikely]] {
        if (m.ahead != 0) [[likely]] {
            m.block += BLOCK_BYTES;
            m.marks = m.ahead;
            look_ahead<CarriageReturns>(m, end);
        } else {
            m = next_block<CarriageReturns>(m, end, stops);
        }
    }
    const unsigned char* const mark = m.block + __builtin_ctzll(m.marks);
    m.marks &= m.marks - 1;
    return mark;
}

// A row loop's state: the row at `row`, whose separator and line end are the
// marks `sep` and `line_end`, not yet read; the marks after them; the rows
// read and whether any field was not an accepted one.
struct RowLoop {
    const unsigned char* row;
    const unsigned char* sep;
    const unsigned char* line_end;
    Marks m;
    uint64_t rows;
    uint64_t mismatches;  // nonzero once any row's field is not an accepted one
};

// Takes the marks of the loop's row.
template <bool CarriageReturns>
inline void take_row_marks(RowLoop& loop, const ChunkEnd& end, Stops* stops) {
    loop.sep = next_mark<CarriageReturns>(loop.m, end, stops);
    loop.line_end = next_mark<CarriageReturns>(loop.m, end, stops);
}

// Reads rows from the loop's one on, to the chunk's end or until taking a
// row's marks stops it (a carriage return in a block, to a loop without them;
// no marks left). Each iteration takes the next row's marks after its
// update, so that row is then left whole, neither read nor counted.
template <bool CarriageReturns, typename Sink>
void scan_loop(Sink sink, RowLoop& loop, const ChunkEnd& end, Stops* stops) {
    const unsigned char* row = loop.row;
    const unsigned char* sep = loop.sep;
    const unsigned char* line_end = loop.line_end;
    Marks m = loop.m;
    uint64_t rows = 0;
    uint64_t mismatches = 0;
    while (reinterpret_cast<uintptr_t>(row) <= stops->stop) {
        auto* const station = sink.take(row, static_cast<uint64_t>(sep - row));
        const FieldReading field = read_field<CarriageReturns>(line_end);
        mismatches |= field.mismatch;
        sink.add(station, field.value);
        ++rows;
        row = line_end + 1;
        sep = next_mark<CarriageReturns>(m, end, stops);
        line_end = next_mark<CarriageReturns>(m, end, stops);
    }
    loop = {row, sep, line_end, m, loop.rows + rows, loop.mismatches | mismatches};
}

// Reads the loop's rows from its one on, into `table` until it holds
// `limit` stations, then into the outboxes (from the start when `table` is
// null), until the loop stops for another reason than the table.
template <bool CarriageReturns>
void scan_rows_into(StationTable*& table, Forwarding forward, uint64_t limit, RowLoop& loop, const ChunkEnd& end,
                    Stops* stops) {
    for (;;) {
        if (table != nullptr) {
            scan_loop<CarriageReturns>(TableSink(*table, limit, stops), loop, end, stops);
        } else {
            scan_loop<CarriageReturns>(ForwardSink{forward}, loop, end, stops);
        }
        if (!stops->table_full) return;
        // The table is full: the rows after the last one it took are
        // forwarded, unless the loop had stopped anyway.
        stops->table_full = false;
        table = nullptr;
        if (stops->overrun || (!CarriageReturns && stops->carriage_return)) return;
        stops->stop = reinterpret_cast<uintptr_t>(end.last);
    }
}

// The rows of a chunk (see scan_worker_rows).
ScannedRows scan_chunk(StationTable* table, Forwarding forward, uint64_t limit, const unsigned char* base, uint64_t s,
                       uint64_t e) {
    assert(s <= e && base[e] == '\n');
    const unsigned char* const row = base + s;
    const unsigned char* const last = base + e;
    const auto block_of = [](const unsigned char* p) {
        return reinterpret_cast<const unsigned char*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t{BLOCK_BYTES - 1});
    };
    const ChunkEnd end{last, block_of(last)};
    Stops stops{reinterpret_cast<uintptr_t>(last)};
    // The first block, without the marks before the chunk's first row.
    const BlockMarks first = block_marks<true>(block_of(row));
    RowLoop loop{row, nullptr, nullptr, {block_of(row), first.marks & (~uint64_t{0} << (row - block_of(row))), 0}, 0, 0};
    look_ahead<false>(loop.m, end);

    // Most files have no carriage returns: their rows are read by the loop
    // that does not look for one before each newline, until a block holds
    // one; the rest of the chunk by the loop that does.
    if (!first.carriage_return) {
        take_row_marks<false>(loop, end, &stops);
        scan_rows_into<false>(table, forward, limit, loop, end, &stops);
    } else {
        take_row_marks<true>(loop, end, &stops);
    }
    // Stopped before the chunk's end with marks to go: by a carriage return,
    // and the rest is read by the loop that reads them.
    if (loop.row <= last && !stops.overrun) {
        stops.stop = reinterpret_cast<uintptr_t>(last);
        scan_rows_into<true>(table, forward, limit, loop, end, &stops);
    }
    // Stopped before the chunk's end with no marks left: a malformed row.
    // Else the rows whose fields all matched ended exactly on newlines: each
    // key holds its row's line end, and no name holds a newline (its
    // separator is the first mark). So they were the chunk's rows, each read
    // once.
    const bool ended = loop.row > last;
    return {loop.rows, ended && loop.mismatches == 0};
}

}  // namespace

ScannedRows scan_chunk_rows(StationTable* table, Forwarding forward, uint64_t table_limit, const unsigned char* base,
                            uint64_t s, uint64_t e) {
    return scan_chunk(table, forward, table_limit, base, s, e);
}

}  // namespace VELTRANO_TARGET
