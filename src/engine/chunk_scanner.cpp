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

// The marks of a chunk, taken in order: a 64-byte aligned block and its
// marks not yet taken. The rest of what the marks need (ChunkMarks) is only
// read and written between blocks, and lives in memory, so that a row loop
// keeps its registers for the rows.
struct Marks {
    const unsigned char* block;
    uint64_t marks;
};

// A row loop's state: the row at `row`, whose separator and line end are the
// marks `sep` and `line_end`, taken but not yet read; the marks after them.
struct RowLoop {
    const unsigned char* row;
    const unsigned char* sep;
    const unsigned char* line_end;
    Marks m;
};

// The end of a chunk's rows, the marks of the block after the current one,
// found ahead of need, so that a row whose marks run on into the next block
// does not wait for that block's load and compare, and the marks found so
// far. The last block's marks stop at the chunk's last newline, so that the
// marks run out exactly where its rows do, and a well-formed chunk has two
// marks a row. `ahead` is 0 where the next block is not taken in line: it has
// no mark, or the current block is the chunk's last.
// The chunk's row loop lives here too, where the loop that calls nothing
// finds it by the same register as the rest.
struct ChunkMarks {
    const unsigned char* last;        // the chunk's last newline
    const unsigned char* last_block;  // the block that holds it
    uint64_t ahead;
    uint64_t found;
    RowLoop loop;
};

// The marks of `block` from the byte at offset `from` on, none past the
// chunk's last newline; counted.
inline uint64_t marks_of(const unsigned char* block, ChunkMarks& chunk, unsigned from = 0) {
    uint64_t marks = block_marks(block) & (~uint64_t{0} << from);
    if (block == chunk.last_block) [[unlikely]] {
        marks &= ~uint64_t{0} >> (BLOCK_BYTES - 1 - static_cast<unsigned>(chunk.last - block));
    }
    chunk.found += static_cast<uint64_t>(std::popcount(marks));
    return marks;
}

// Finds the marks of the block after `block`.
inline void look_ahead(const unsigned char* block, ChunkMarks& chunk) {
    chunk.ahead = block == chunk.last_block ? 0 : marks_of(block + BLOCK_BYTES, chunk);
}

// The next mark of `m`, at `mark`, from the block after the current one
// once it has none left: the next one, found ahead, or those after it for
// rows that run on past a block without one. False at the chunk's end.
[[gnu::always_inline]] inline bool take_mark(Marks& m, ChunkMarks& chunk, const unsigned char*& mark) {
    if (m.marks == 0) [[unlikely]] {
        if (chunk.ahead != 0) [[likely]] {
            m.block += BLOCK_BYTES;
            m.marks = chunk.ahead;
        } else {
            do {
                if (m.block == chunk.last_block) return false;
                m.block += BLOCK_BYTES;
                m.marks = marks_of(m.block, chunk);
            } while (m.marks == 0);
        }
        look_ahead(m.block, chunk);
    }
    mark = m.block + __builtin_ctzll(m.marks);
    m.marks &= m.marks - 1;
    return true;
}

// The next row's two marks, its separator and line end, one after the
// other, each from the current block or else the next. (Taking both at once
// where the current block has two left costs more: where it has not, whether
// the separator is in it too is a second branch of its own, mispredicted as
// often as the first.) False when the marks run out before both are found:
// at the chunk's end, or before a row that lacks its line end.
[[gnu::always_inline]] inline bool next_row_marks(Marks& m, ChunkMarks& chunk, const unsigned char*& sep,
                                                  const unsigned char*& line_end) {
    return take_mark(m, chunk, sep) && take_mark(m, chunk, line_end);
}

// Why a row loop returned. Where it stopped at a row (`mismatch`, `miss`),
// that row is left whole: its marks are taken, and it is neither read nor
// counted.
enum class LoopExit {
    ended,       // the marks ran out: at the chunk's end, or at a row that lacks its line end
    mismatch,    // a row's field is not an accepted one (without CarriageReturns: perhaps one with a carriage return)
    miss,        // a row's station is not in the first two slots of its walk
    table_full,  // the table took as many stations as it may: forward the rows from the loop's on
};

// The slot of the name of `len` bytes at `name` when the first two slots of
// its walk (its first slot and the other of that one's pair) hold it, else
// null. A name of up to 15 bytes takes its words from the first 16 bytes,
// cut by its length, with the separator that follows it; they hold all of
// it, so a slot is settled by its factors alone: equal factors mean equal
// names and lengths, and a free slot (factors 0) or a long name's slot (no
// separator in its words) never matches. A longer one is settled by its
// length and first 16 bytes, and the rest compared.
[[gnu::always_inline]] inline StationSlot* in_first_pair(const TableView& view, const unsigned char* name,
                                                         uint64_t len) {
    const uint64_t w0 = load_le64(name);
    const uint64_t w1 = load_le64(name + 8);
    if (len < 16) [[likely]] {
        const KeyedFold keyed =
            keyed_fold(view.slot_key, NameFold{w0 & view.name_masks.word0[len], w1 & view.name_masks.word1[len]});
        StationSlot* slot = first_slot(view, keyed);
        if (slot->keyed0 == keyed.a && slot->keyed1 == keyed.b) [[likely]] return slot;
        slot = pair_slot(slot);
        return slot->keyed0 == keyed.a && slot->keyed1 == keyed.b ? slot : nullptr;
    }
    const KeyedFold keyed = keyed_fold(view.long_slot_key, long_name_fold(w0, w1, len));
    StationSlot* slot = first_slot(view, keyed);
    if (slot_holds_name(*slot, name, len, keyed)) [[likely]] return slot;
    slot = pair_slot(slot);
    return slot_holds_name(*slot, name, len, keyed) ? slot : nullptr;
}

// The rows into a table while each row's station is in the first two slots
// of its walk, as nearly every row's is. The loop calls nothing, so that it
// keeps all of its state in registers; whatever else a row needs, it returns
// for.
template <bool CarriageReturns>
[[gnu::noinline]] LoopExit first_slot_rows(ChunkMarks& chunk, const TableView& view) {
    RowLoop& loop = chunk.loop;
    // The row's name length, not its separator: the separator is needed
    // only where the loop returns.
    const unsigned char* row = loop.row;
    uint64_t len = static_cast<uint64_t>(loop.sep - loop.row);
    const unsigned char* line_end = loop.line_end;
    Marks m = loop.m;
    LoopExit exit;
    for (;;) {
        StationSlot* const slot = in_first_pair(view, row, len);
        if (slot == nullptr) [[unlikely]] {
            exit = LoopExit::miss;
            break;
        }
        const FieldReading field = read_field<CarriageReturns>(line_end);
        if (field.mismatch != 0) [[unlikely]] {
            exit = LoopExit::mismatch;
            break;
        }
        slot->totals.add(field.value);
        row = line_end + 1;
        const unsigned char* sep;
        if (!next_row_marks(m, chunk, sep, line_end)) [[unlikely]] {
            // No row is left to read: its marks are not kept.
            loop.row = row;
            loop.m = m;
            return LoopExit::ended;
        }
        len = static_cast<uint64_t>(sep - row);
    }
    loop.row = row;
    loop.sep = row + len;
    loop.line_end = line_end;
    loop.m = m;
    return exit;
}

// The rows into `table` until the loop ends or stops at a field, or the
// table holds `limit` stations: each row that the first two slots of its
// walk do not settle walks on or inserts out of line.
template <bool CarriageReturns>
LoopExit table_rows(StationTable& table, uint64_t limit, ChunkMarks& chunk) {
    RowLoop& loop = chunk.loop;
    for (;;) {
        const TableView view = view_of(table);
        const LoopExit exit = first_slot_rows<CarriageReturns>(chunk, view);
        if (exit != LoopExit::miss) return exit;
        const FieldReading field = read_field<CarriageReturns>(loop.line_end);
        if (field.mismatch != 0) return LoopExit::mismatch;
        const uint64_t len = static_cast<uint64_t>(loop.sep - loop.row);
        const KeyedFold keyed = keyed_fold(table.key.slot, name_fold(len, name_words(loop.row, len)));
        insert_probe(table, loop.row, len, keyed.a, keyed.b)->totals.add(field.value);
        loop.row = loop.line_end + 1;
        if (!next_row_marks(loop.m, chunk, loop.sep, loop.line_end)) return LoopExit::ended;
        if (table.stations() >= limit) return LoopExit::table_full;
    }
}

// 64 bytes from `from` to `to`, in the widest moves there are.
inline void copy64(unsigned char* to, const unsigned char* from) { std::memcpy(to, from, 64); }

// The rows into outboxes: each copied into its partition's outbox (see
// ForwardedRow), and kept there once its field is read. A name's first 64
// bytes are copied in one go, whatever its length, and its hash reads 16
// bytes past it: the name starts at least 4 bytes before its row's line end
// (the shortest field), and its separator lies before that, so both lie
// within the chunk's over-read allowance; the outbox's slack takes the copy.
template <bool CarriageReturns>
LoopExit forwarded_rows(Forwarding to, ChunkMarks& chunk) {
    RowLoop& loop = chunk.loop;
    static_assert(OUTBOX_SLACK >= 64 && SCAN_OVERREAD_BYTES >= 64 - 4);
    const unsigned char* row = loop.row;
    const unsigned char* sep = loop.sep;
    const unsigned char* line_end = loop.line_end;
    Marks m = loop.m;
    LoopExit exit;
    for (;;) {
        const uint64_t len = static_cast<uint64_t>(sep - row);
        const uint64_t hash = name_hash<true>(*to.key, row, len);
        Outbox& box = to.boxes[hash & (PARTITIONS - 1)];
        const uint64_t bytes = forwarded_row_bytes(len);
        if (box.used + bytes > box.capacity) [[unlikely]] reserve_outbox(box, bytes);
        unsigned char* const at = box.bytes + box.used;
        auto* const header = reinterpret_cast<ForwardedRow*>(at);
        header->hash = hash;
        header->name_len = static_cast<uint32_t>(len);
        copy64(at + sizeof(ForwardedRow), row);
        for (uint64_t o = 64; o < len; o += 32) std::memcpy(at + sizeof(ForwardedRow) + o, row + o, 32);
        const FieldReading field = read_field<CarriageReturns>(line_end);
        if (field.mismatch != 0) [[unlikely]] {
            exit = LoopExit::mismatch;
            break;
        }
        header->tenths = static_cast<int32_t>(field.value);
        box.used += bytes;
        row = line_end + 1;
        if (!next_row_marks(m, chunk, sep, line_end)) [[unlikely]] {
            exit = LoopExit::ended;
            break;
        }
    }
    loop = {row, sep, line_end, m};
    return exit;
}

// The loop's rows from its one on, whose marks are taken: into `table`
// until it holds `limit` stations, then into the outboxes (from the start
// when `table` is null, which it is made once the table is full).
template <bool CarriageReturns>
LoopExit rows_into(StationTable*& table, Forwarding forward, uint64_t limit, ChunkMarks& chunk) {
    if (table != nullptr) {
        const LoopExit exit = table_rows<CarriageReturns>(*table, limit, chunk);
        if (exit != LoopExit::table_full) return exit;
        table = nullptr;
    }
    return forwarded_rows<CarriageReturns>(forward, chunk);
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
    ChunkMarks chunk{last, block_of(last), 0, 0, {}};
    // The first block, without the marks before the chunk's first row.
    const unsigned char* const first = block_of(row);
    RowLoop& loop = chunk.loop;
    loop = {row, nullptr, nullptr, {first, marks_of(first, chunk, static_cast<unsigned>(row - first))}};
    look_ahead(first, chunk);

    // Most files have no carriage returns: their rows are read by the loop
    // that reads fields without one, until a row's field is not accepted;
    // from that row on the chunk is read by the loop that also accepts a
    // carriage return before the newline.
    if (next_row_marks(loop.m, chunk, loop.sep, loop.line_end) &&
        rows_into<false>(table, forward, limit, chunk) == LoopExit::mismatch) {
        rows_into<true>(table, forward, limit, chunk);
    }
    // Stopped before the chunk's end: at a row whose field was not accepted,
    // or with no marks left for a row (a malformed one). Else the rows whose
    // fields all matched ended exactly on newlines: each key holds its row's
    // line end, and no name holds a newline (its separator is the first
    // mark). So they were the chunk's rows, each read once, two marks each.
    return {chunk.found / 2, loop.row > last};
}

}  // namespace

ScannedRows scan_chunk_rows(StationTable* table, Forwarding forward, uint64_t table_limit, const unsigned char* base,
                            uint64_t s, uint64_t e) {
    return scan_chunk(table, forward, table_limit, base, s, e);
}

}  // namespace VELTRANO_TARGET
