// The station table: an open-addressing hash table from a station name to the
// minimum, maximum, sum and count of its temperatures, all in integer tenths
// of a degree, that doubles as stations come. A station's name is copied
// once, when the station is inserted, into memory the table owns, and stays
// there when the table grows: the rows are read into buffers that are reused,
// so a name must outlive the bytes it came from.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/target.h"
#include "core/totals.h"
#include "engine/name_hash.h"

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

// Slots of a new table, 2^17: eight or more times the stations of most real
// files (some thousands of places), so that a name's first probe nearly
// always settles it, while the table (64 bytes a slot, 8 MiB) still fits the
// processor's outer cache for the few thousand slots in use. A table grows
// from there, a power of two at a time, so that the probe walk masks instead
// of dividing.
constexpr uint32_t TABLE_INITIAL_SLOT_BITS = 17;

// A table doubles before an insert would make it fuller than one station in
// 2^TABLE_LOAD_SHIFT slots: at one in eight, a station's first slot is taken
// by another one about one time in sixteen (half the load), so a row rarely
// walks.
constexpr uint32_t TABLE_LOAD_SHIFT = 3;

// The longest walk a station may take from its first slot to its own: an
// insert whose walk would be longer doubles the table instead (see
// insert_probe). A table is at most one station in 2^TABLE_LOAD_SHIFT slots
// full, and its walks are as good as random to the input (the run's key), so
// a walk passes 15 occupied slots about once in 8^15 = 2^45 inserts: only a
// broken hash reaches the limit, and then no name's lookup walks a chain.
constexpr uint32_t TABLE_PROBE_LIMIT = 16;

// How much sparser than its load requires a table may grow for long walks:
// 2^3 times. Past that a long walk is kept, so that names whose hashes agree
// in all their bits (which only the key's holder could find) cannot make the
// table double without end.
constexpr uint32_t TABLE_WALK_GROWTHS = 3;

// Alignment of a table of 2 MiB or more: a slot per 64-byte cache line, and
// the whole table on 2 MiB boundaries so that it can live on huge pages.
constexpr size_t TABLE_ALIGNMENT = size_t{2} << 20;
static_assert(TABLE_ALIGNMENT % 64 == 0);

// Alignment of every table, the smaller ones too: a pair of slots, so that
// the two slots of a pair differ in one bit of their addresses (pair_slot).
constexpr size_t TABLE_PAIR_ALIGNMENT = 128;
static_assert(TABLE_ALIGNMENT % TABLE_PAIR_ALIGNMENT == 0);

struct alignas(64) StationSlot {
    // The factors of the name's first slot (KeyedFold): its fold with the
    // key's slot words. They tell names apart as the fold does, and a row
    // compares them with its own factors straight after the multiplication,
    // with no copy of its words kept beside them. A free slot's are 0, which
    // no name's are (see NameKey).
    uint64_t keyed0;
    uint64_t keyed1;
    const unsigned char* name_ptr;  // first name byte, in the table's name store
    Totals totals;
    uint32_t name_len;
    uint8_t occupied;  // 0 while free, 1 once it holds a station
    // The rest of the line is free.
};
static_assert(sizeof(StationSlot) == 64, "a probe step touches exactly one cache line");

// The names of a table's stations, each stored once and never moved, in
// blocks that live as long as the table.
struct NameStore {
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    unsigned char* free = nullptr;  // the unused rest of the last block
    size_t free_bytes = 0;
};

// A copy of the `len` bytes at `name` in the store.
const unsigned char* store_name(NameStore& store, const unsigned char* name, uint64_t len);

struct StationTable {
    StationSlot* slots = nullptr;  // 2^slot_bits slots, one allocation aligned to a pair of them
    uint32_t slot_bits = 0;
    uint32_t load_shift = TABLE_LOAD_SHIFT;  // grows past one station in 2^load_shift slots
    // The indices of the occupied slots, one a station: what is handed over,
    // or placed anew when the table grows, without a pass over every slot
    // (8 MiB of them for a few hundred stations).
    std::vector<uint32_t> occupied;
    NameStore names;
    NameKey key;  // the run's: the first slots and walks of the names

    uint64_t stations() const { return occupied.size(); }
    uint64_t capacity() const { return uint64_t{1} << slot_bits; }
    uint32_t index_mask() const { return static_cast<uint32_t>(capacity() - 1); }
};

// NAME_MASKS[k] keeps the low k + 1 bytes of a word (k = 0 to 7); entry 8
// keeps all eight, like entry 7. Masking a name's first word with the entry
// of its separator's index leaves the name bytes and the separator.
constexpr uint64_t NAME_MASKS[9] = {
    0x00000000000000FFULL, 0x000000000000FFFFULL, 0x0000000000FFFFFFULL, 0x00000000FFFFFFFFULL,
    0x000000FFFFFFFFFFULL, 0x0000FFFFFFFFFFFFULL, 0x00FFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL,
    0xFFFFFFFFFFFFFFFFULL,
};
static_assert([] {
    for (unsigned k = 0; k < 7; ++k) {
        if (NAME_MASKS[k] != (uint64_t{1} << (8 * (k + 1))) - 1) return false;
    }
    return NAME_MASKS[7] == ~uint64_t{0} && NAME_MASKS[8] == ~uint64_t{0};
}(), "NAME_MASKS[k] keeps the low k + 1 bytes");

// The masks that cut a row's first two words down to the words of a name of
// `len` bytes (0 to 15), from NAME_MASKS: word0 keeps the low len + 1 bytes
// (all 8 from len 7 on); word1 is 0 below len 8, else keeps its low len - 7
// bytes.
struct ShortNameMasks {
    uint64_t word0[16];
    uint64_t word1[16];
};
inline constexpr ShortNameMasks SHORT_NAME_MASKS = [] {
    ShortNameMasks m{};
    for (unsigned len = 0; len < 16; ++len) {
        m.word0[len] = NAME_MASKS[len < 8 ? len : 8];
        m.word1[len] = len < 8 ? 0 : NAME_MASKS[len - 8];
    }
    return m;
}();

// The two name words of a name of `len` bytes at `name`, which is followed by
// its separator: word0 holds the first min(len + 1, 8) bytes of name + ";",
// word1 the bytes 8 to min(len, 15) of it (0 for a name of at most 7 bytes).
// Reads only the name and its separator.
struct NameWords {
    uint64_t word0;
    uint64_t word1;
};
NameWords name_words(const unsigned char* name, uint64_t len);

// The two words a name's first slot is drawn from: its words for a name of
// at most 15 bytes, whose words hold all of it (separator included, so that
// no two names of any lengths share them); the first 16 bytes of a longer
// one, with its length in the second word. Long names that agree in their
// first 16 bytes and length share a first slot, whatever the key: their walks
// part (probe_step reads every byte).
struct NameFold {
    uint64_t a;
    uint64_t b;
};

namespace VELTRANO_TARGET {

constexpr NameFold long_name_fold(uint64_t word0, uint64_t word1, uint64_t len) { return {word0, word1 ^ len}; }

// name_fold of a name of `len` bytes, given its two words.
constexpr NameFold name_fold(uint64_t len, NameWords words) {
    return len < 16 ? NameFold{words.word0, words.word1} : long_name_fold(words.word0, words.word1, len);
}

// A fold with the key's slot words, each word with its own: the two factors
// of its hash. Without the key no change of the words is known to keep the
// hash: a product of two unknown factors, unlike an exclusive-or of the
// words, has no difference that cancels.
struct KeyedFold {
    uint64_t a;
    uint64_t b;
};
constexpr KeyedFold keyed_fold(const uint64_t slot_key[2], NameFold fold) {
    return {fold.a ^ slot_key[0], fold.b ^ slot_key[1]};
}

// A keyed fold's hash: the factors multiplied into 128 bits and the halves
// added bitwise. Every bit of both words moves the bits that pick the slot.
// One multiplication, where the bytes of station names differ anywhere, most
// often in their first bytes.
inline uint64_t fold_hash(KeyedFold keyed) { return fold_multiply(keyed.a, keyed.b); }

// The lowest bit of a fold's hash that picks its slot: 6, the slot's size
// as a power of two, so that the hash masked to its slot bits is the slot's
// byte offset at once (first_slot).
constexpr unsigned SLOT_HASH_SHIFT = 6;
static_assert(sizeof(StationSlot) == uint64_t{1} << SLOT_HASH_SHIFT);

// First slot of a fold in a table of 2^slot_bits slots: slot_bits bits of
// its hash from bit SLOT_HASH_SHIFT up. A table that doubles thus sends the
// stations of slot i to slots i and i + 2^slot_bits (unless they walked).
inline uint32_t slot_hash(KeyedFold keyed, uint32_t slot_bits) {
    return static_cast<uint32_t>((fold_hash(keyed) >> SLOT_HASH_SHIFT) & ((uint64_t{1} << slot_bits) - 1));
}
inline uint32_t slot_hash(const NameKey& key, NameFold fold, uint32_t slot_bits) {
    return slot_hash(keyed_fold(key.slot, fold), slot_bits);
}

// What the row loop reads of a table: its slots, the mask that takes a
// fold's hash straight to the byte offset of its first slot, and the key's
// slot words, the latter twice: a short name's row reads one copy, a long
// name's the other, so that each reads them where it uses them (in the
// operands of its instructions) and the loop keeps no register for them.
// Stale once the table grows: whoever inserts takes it again (view_of).
struct TableView {
    StationSlot* slots;
    uint64_t offset_mask;  // (2^slot_bits - 1) << SLOT_HASH_SHIFT
    uint64_t slot_key[2];
    uint64_t long_slot_key[2];
    // SHORT_NAME_MASKS, copied beside the rest: one register addresses all
    // that a name's lookup reads.
    ShortNameMasks name_masks;
};
inline TableView view_of(const StationTable& table) {
    return {table.slots,
            (table.capacity() - 1) << SLOT_HASH_SHIFT,
            {table.key.slot[0], table.key.slot[1]},
            {table.key.slot[0], table.key.slot[1]},
            SHORT_NAME_MASKS};
}

// &slots[slot_hash(keyed, slot_bits)]: the hash masked is the slot's byte
// offset, one instruction on the hot path.
inline StationSlot* first_slot(const TableView& view, KeyedFold keyed) {
    const uint64_t offset = fold_hash(keyed) & view.offset_mask;
    return reinterpret_cast<StationSlot*>(reinterpret_cast<char*>(view.slots) + offset);
}

// The other slot of a slot's pair, the second on every walk (insert_probe):
// the slot whose index differs in the lowest bit, in a table of two slots
// or more. A table's slots start on a boundary of a pair of slots
// (TABLE_PAIR_ALIGNMENT), so the pair's addresses differ in that bit alone.
inline StationSlot* pair_slot(const StationSlot* slot) {
    return reinterpret_cast<StationSlot*>(reinterpret_cast<uintptr_t>(slot) ^ sizeof(StationSlot));
}

}  // namespace VELTRANO_TARGET

// A new table of 2^slot_bits slots (2 or more), every one free, that grows
// past one station in 2^load_shift slots, its names placed under `key`. Throws
// AllocationFailure (platform/fatal.h) when its memory cannot be obtained.
StationTable create_table(const NameKey& key, uint32_t slot_bits = TABLE_INITIAL_SLOT_BITS,
                          uint32_t load_shift = TABLE_LOAD_SHIFT);
void release_table(StationTable& table);

namespace VELTRANO_TARGET {

// Whether the 16 bytes at a and at b are equal.
inline bool equal16(const unsigned char* a, const unsigned char* b) {
#if defined(__SSE2__)
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(va, vb)) == 0xFFFF;
#else
    return load_le64(a) == load_le64(b) && load_le64(a + 8) == load_le64(b + 8);
#endif
}

// Whether the 32 bytes at a and at b are equal.
inline bool equal32(const unsigned char* a, const unsigned char* b) {
#if defined(__AVX2__)
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
    return _mm256_movemask_epi8(_mm256_cmpeq_epi8(va, vb)) == -1;
#else
    return equal16(a, b) && equal16(a + 16, b + 16);
#endif
}

// Whether two names of `len` bytes (more than 16) whose first 16 bytes are
// equal are equal. Up to 32 bytes, the 16 that end with the last one
// (overlapping the first 16); up to 48, the 32 that end with it; longer,
// 32-byte groups from byte 16 on, then the 32 that end with the last one:
// names of up to 48 bytes, most long names, take a single comparison. Reads
// no byte outside the two names.
inline bool rest_of_names_equal(const unsigned char* a, const unsigned char* b, uint64_t len) {
    if (len <= 32) return equal16(a + len - 16, b + len - 16);
    if (len <= 48) return equal32(a + len - 32, b + len - 32);
    for (uint64_t o = 16; o + 32 < len; o += 32) {
        if (!equal32(a + o, b + o)) return false;
    }
    return equal32(a + len - 32, b + len - 32);
}

// Whether an occupied slot holds the name of `len` bytes at `name`, whose
// keyed fold is given: length, factors, then the name itself. The factors
// hold a name of up to 16 bytes whole (with its separator below 16 bytes),
// and the first 16 bytes of a longer one: only the bytes after them are left
// to compare with the slot's name in the input.
inline bool slot_holds_name(const StationSlot& slot, const unsigned char* name, uint64_t len, KeyedFold keyed) {
    return slot.name_len == len && slot.keyed0 == keyed.a && slot.keyed1 == keyed.b &&
           (len <= 16 || rest_of_names_equal(slot.name_ptr, name, len));
}

}  // namespace VELTRANO_TARGET

// The step between two probes of a name after its first slot: odd, so that
// with a power-of-two table the walk visits every slot once before it comes
// back, and drawn from all of the name's bytes by the key's name_hash. Names
// that share a first slot (long names with equal first 16 bytes and length)
// thus walk apart: a family of such names costs each row a short walk, not
// one through the whole family. Masked by the table's index mask where it is
// used. Reads only the name.
uint32_t probe_step(const NameKey& key, const unsigned char* name, uint64_t len);

// The slots that a name's walk visits in a table of `mask` + 1 slots, from
// its first slot: see insert_probe. The step is drawn from the name's bytes
// only once the walk needs it, at its third slot.
struct TableWalk {
    uint32_t at;
    uint32_t first;
    uint32_t mask;
    uint32_t step = 0;
    uint32_t probes = 1;  // slots visited, the current one included

    TableWalk(uint32_t first_slot, uint32_t index_mask) : at(first_slot), first(first_slot), mask(index_mask) {}
    void next(const NameKey& key, const unsigned char* name, uint64_t len) {
        if (probes == 1) {
            at = (first ^ 1) & mask;
        } else {
            if (step == 0) step = probe_step(key, name, len);
            at = ((probes == 2 ? first : at) + step) & mask;
        }
        ++probes;
    }
};

// Find or insert the station of the name of `len` bytes at `name`, whose
// keyed fold (of its words as above) is `keyed_a` and `keyed_b`. Walks from
// slot_hash(keyed) to the other slot of its pair (the slot index with its
// lowest bit flipped, which the row loop looks at in line), then from the
// first slot on in steps of probe_step: a free slot
// receives the station, an occupied one with equal length and bytes is the
// station's own. A new station that would make the table fuller than its
// load allows, or whose walk would pass TABLE_PROBE_LIMIT slots while the
// table may still grow for it, doubles it first (see grow_table), so that
// every view of it taken before is stale.
StationSlot* insert_probe(StationTable& table, const unsigned char* name, uint64_t len, uint64_t keyed_a,
                          uint64_t keyed_b);

// Doubles the table: every station moves to the slot it would have had in
// the larger table, its name staying where it is in the store. Doubles
// again while a station would walk past TABLE_PROBE_LIMIT slots in it and
// the table may grow for walks.
void grow_table(StationTable& table);

// Whether a table of 2^slot_bits slots with `stations` stations may double
// for a long walk: while it is no more than 2^TABLE_WALK_GROWTHS times
// sparser than its load.
constexpr bool may_grow_for_walks(uint64_t stations, uint32_t slot_bits, uint32_t load_shift) {
    return (uint64_t{1} << slot_bits) >> (load_shift + TABLE_WALK_GROWTHS) <= stations;
}
