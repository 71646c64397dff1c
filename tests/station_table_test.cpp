#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "engine/chunk_scanner.h"
#include "engine/station_table.h"
#include "engine/tail_parser.h"
#include "support.h"

namespace {

struct TableHolder {
    StationTable table = create_table();
    ~TableHolder() { release_table(table); }
};

// The records of one table filled by the tail parser with every row of data.
std::vector<StationRecord> scalar_records(const std::string& data) {
    TableHolder t;
    const OwnedInput owned(data);
    RowCursor cursor{owned.input(), 0, owned.input().len};
    while (cursor.pos < cursor.end) parse_row_scalar(cursor, t.table);
    std::vector<StationRecord> records;
    collect_table(t.table, records);
    return records;
}

// The name followed by its separator and a temperature, padded so that the
// fast path's word loads stay inside the buffer.
std::string row_of(const std::string& name) { return name + ";1.0\n" + std::string(40, '\n'); }

struct WorkedValue {
    std::string name;
    uint64_t word0, word1, fold;
    uint32_t slot;
};

const WorkedValue worked_values[] = {
    {"", 0x3B, 0, 0x3B, 59},
    {"abcdefgh", 0x6867666564636261, 0x3B, 0x686766656463625A, 6574},
    {"abcdefghijklmno", 0x6867666564636261, 0x3B6F6E6D6C6B6A69, 0x5308080808080808, 7196},
    {"abcdefghijklmnop", 0x6867666564636261, 0x706F6E6D6C6B6A69, 0x2308080808080808, 7196},
    {"abcdefghijklmnopq", 0x6867666564636261, 0x706F6E6D6C6B6A69, 0x2379080808080808, 39964},
};

// Words, fold and first slot of the worked names, and the slot each path
// fills with them: the tail parser through insert_probe, the chunk scanner
// through probe_short or (16 bytes and more) insert_probe.
TEST(StationTable, WorkedValuesOnBothPaths) {
    for (const WorkedValue& v : worked_values) {
        SCOPED_TRACE(v.name);
        const std::string row = row_of(v.name);
        const auto* name = reinterpret_cast<const unsigned char*>(row.data());
        const NameWords words = name_words(name, v.name.size());
        EXPECT_EQ(words.word0, v.word0);
        EXPECT_EQ(words.word1, v.word1);
        EXPECT_EQ(name_fold(name, v.name.size(), words), v.fold);
        EXPECT_EQ(slot_hash(v.fold), v.slot);

        const OwnedInput owned(row);
        for (bool fast : {false, true}) {
            TableHolder t;
            RowCursor cursor{owned.input(), 0, owned.input().len};
            if (fast) {
                EXPECT_EQ(locate_station(t.table, cursor), v.slot);
                EXPECT_EQ(cursor.pos, v.name.size());
            } else {
                parse_row_scalar(cursor, t.table);
            }
            const StationSlot& slot = t.table.slots[v.slot];
            EXPECT_EQ(slot.occupied, 1);
            EXPECT_EQ(slot.fold, v.fold);
            EXPECT_EQ(slot.word0, v.word0);
            EXPECT_EQ(slot.word1, v.word1);
            EXPECT_EQ(slot.name_len, v.name.size());
        }
    }
}

// The scanner's first slot is slot_hash's, whatever the fold.
TEST(StationTable, FirstSlotIsTheSlotHash) {
    TableHolder t;
    std::mt19937_64 rng(8);
    for (int i = 0; i < 100000; ++i) {
        const uint64_t fold = i < 64 ? uint64_t{1} << i : rng();
        ASSERT_EQ(first_slot(t.table.slots, fold), &t.table.slots[slot_hash(fold)]) << fold;
    }
}

// Names longer than 16 bytes that share their first 16: equal only when every
// later byte is, whatever the length and wherever the difference.
TEST(StationTable, RestOfLongNamesComparesEveryByte) {
    for (uint64_t len = 17; len <= 100; ++len) {
        const std::string a(len, 'n');
        ASSERT_TRUE(rest_of_names_equal(reinterpret_cast<const unsigned char*>(a.data()),
                                        reinterpret_cast<const unsigned char*>(std::string(a).data()), len));
        for (uint64_t k = 16; k < len; ++k) {
            std::string b = a;
            b[k] = 'm';
            const OwnedInput ia(a), ib(b);  // exact sizes: no byte past a name is read
            ASSERT_FALSE(rest_of_names_equal(ia.input().base, ib.input().base, len)) << len << " " << k;
        }
    }
}

TEST(StationTable, NameMasksKeepTheLowBytes) {
    for (unsigned k = 0; k < 8; ++k) {
        const uint64_t expected = k == 7 ? ~uint64_t{0} : (uint64_t{1} << (8 * (k + 1))) - 1;
        EXPECT_EQ(NAME_MASKS[k], expected) << k;
    }
    EXPECT_EQ(NAME_MASKS[8], ~uint64_t{0});
}

TEST(StationTable, NewTableIsEmptyWithSentinels) {
    TableHolder t;
    for (uint32_t i : {0u, 59u, TABLE_SLOTS - 1}) {
        const StationSlot& s = t.table.slots[i];
        EXPECT_EQ(s.occupied, 0);
        EXPECT_EQ(s.min, 999);
        EXPECT_EQ(s.max, -999);
        EXPECT_EQ(s.count, 0u);
        EXPECT_EQ(s.sum, 0);
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.table.slots) % 64, 0u);
    std::vector<StationRecord> records;
    collect_table(t.table, records);
    EXPECT_TRUE(records.empty());
}

// Rows of many stations through both find-or-insert paths: every later row
// finds its own slot again, including names that share a first slot (the 15-
// and 16-byte worked names), a fold (32-byte names whose last two groups are
// swapped), and the word boundaries 7, 8, 15, 16, 17.
TEST(StationTable, CollidingNamesKeepTheirOwnSlots) {
    const std::string g1 = "ABCDEFGH", g2 = "12345678";
    const std::vector<std::string> names = {
        "",        "abcdefg", "abcdefgh", "abcdefghijklmno", "abcdefghijklmnop", "abcdefghijklmnopq",
        "abcdefghijklmnop" + g1 + g2, "abcdefghijklmnop" + g2 + g1, "a", "ab",
    };
    {
        const std::string sa = names[6] + ";", sb = names[7] + ";";
        const auto* ua = reinterpret_cast<const unsigned char*>(sa.data());
        const auto* ub = reinterpret_cast<const unsigned char*>(sb.data());
        ASSERT_EQ(name_fold(ua, 32, name_words(ua, 32)), name_fold(ub, 32, name_words(ub, 32)));
    }
    std::string data;
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < names.size(); ++i) {
            data += names[i] + ";" + temperature_text(static_cast<int>(i * 10 + round)) + "\n";
        }
    }
    for (unsigned workers : {1u, 3u}) {
        EXPECT_EQ(fast_report(data, workers), scalar_report(data));
    }
    const std::vector<StationRecord> records = scalar_records(data);
    ASSERT_EQ(records.size(), names.size());
    for (const StationRecord& r : records) {
        const size_t i = static_cast<size_t>(std::find(names.begin(), names.end(), r.name) - names.begin());
        ASSERT_LT(i, names.size()) << r.name;
        EXPECT_EQ(r.count, 3u) << r.name;
        EXPECT_EQ(r.min, static_cast<int32_t>(i * 10)) << r.name;
        EXPECT_EQ(r.max, static_cast<int32_t>(i * 10 + 2)) << r.name;
        EXPECT_EQ(r.sum, static_cast<int64_t>(i * 30 + 3)) << r.name;
    }
}

// A family of names that share a fold, and so a first slot: 32-byte names
// whose last two 8-byte groups have the same exclusive-or. However many of
// them a table holds, each one's walk from the first slot to its own slot
// stays short, instead of passing the whole family.
TEST(StationTable, NamesSharingAFoldWalkApart) {
    constexpr int family = 20000;
    std::mt19937_64 rng(9);
    const uint64_t pair_xor = 0x0505050505050505ULL;
    std::string names;
    std::vector<uint64_t> offsets;
    while (offsets.size() < family) {
        uint64_t a = 0;
        for (int k = 0; k < 8; ++k) a |= static_cast<uint64_t>('a' + rng() % 26) << (8 * k);
        const uint64_t b = a ^ pair_xor;  // letters stay letters
        offsets.push_back(names.size());
        names += "family-of-names-";
        for (uint64_t g : {a, b}) {
            for (int k = 0; k < 8; ++k) names += static_cast<char>(g >> (8 * k));
        }
        names += ';';
    }
    const auto* base = reinterpret_cast<const unsigned char*>(names.data());
    TableHolder t;
    uint64_t shared_fold = 0;
    for (uint64_t p : offsets) {
        const NameWords w = name_words(base + p, 32);
        const uint64_t fold = name_fold(base + p, 32, w);
        if (p == 0) shared_fold = fold;
        ASSERT_EQ(fold, shared_fold);
        insert_probe(t.table, base, p, 32, fold, slot_hash(fold), w.word0, w.word1);
    }
    ASSERT_EQ(t.table.stations, static_cast<uint32_t>(family));
    uint64_t total_steps = 0, longest = 0;
    for (uint64_t p : offsets) {
        uint64_t steps = 0;
        const uint32_t step = probe_step(base + p, 32);
        for (uint32_t i = slot_hash(shared_fold); std::memcmp(t.table.slots[i].name_ptr, base + p, 32) != 0;
             i = (i + step) & SLOT_INDEX_MASK) {
            ASSERT_LT(++steps, TABLE_SLOTS) << "name not on its probe walk";
        }
        total_steps += steps;
        longest = std::max(longest, steps);
    }
    EXPECT_LT(total_steps / family, 2u);
    EXPECT_LT(longest, 64u);
}

TEST(StationTable, FirstReadingSetsMinAndMax) {
    for (int t : {999, -999, 0, 5}) {
        TableHolder h;
        const std::string row = "x;";
        const auto* name = reinterpret_cast<const unsigned char*>(row.data());
        const NameWords w = name_words(name, 1);
        const uint64_t fold = name_fold(name, 1, w);
        const uint32_t i = insert_probe(h.table, name, 0, 1, fold, slot_hash(fold), w.word0, w.word1);
        add_reading(h.table.slots[i], t);
        EXPECT_EQ(h.table.slots[i].min, t);
        EXPECT_EQ(h.table.slots[i].max, t);
        EXPECT_EQ(h.table.slots[i].count, 1u);
    }
}

// Records come out in slot order; the empty name lives in slot 59.
TEST(StationTable, CollectsInSlotOrder) {
    const std::string data = "abcdefgh;1.0\n;2.0\n;3.0\nabcdefghijklmnopq;4.0\n";
    const std::vector<StationRecord> records = scalar_records(data);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].name, "");  // slot 59
    EXPECT_EQ(records[0].count, 2u);
    EXPECT_EQ(records[0].sum, 50);
    EXPECT_EQ(records[1].name, "abcdefgh");           // slot 6574
    EXPECT_EQ(records[2].name, "abcdefghijklmnopq");  // slot 39964
}

// A count is 64 bits wide: it carries on past 2^32 - 1 rows.
TEST(StationTable, CountDoesNotWrapAt32Bits) {
    StationSlot slot{};
    slot.min = EMPTY_MIN;
    slot.max = EMPTY_MAX;
    slot.count = 0xFFFFFFFFu;
    add_reading(slot, 7);
    EXPECT_EQ(slot.count, uint64_t{1} << 32);
}

// A table takes TABLE_MAX_STATIONS names; one more is a fatal error that
// names the limit instead of a probe that never ends.
TEST(StationTableDeathTest, FullTableIsAFatalErrorNotAHang) {
    std::string names;
    for (uint32_t i = 0; i <= TABLE_MAX_STATIONS; ++i) {
        names += 's';
        names += std::to_string(i);
        names += ';';
    }
    const auto* base = reinterpret_cast<const unsigned char*>(names.data());
    auto fill = [&](uint32_t stations) {
        TableHolder t;
        uint64_t p = 0;
        for (uint32_t i = 0; i < stations; ++i) {
            const uint64_t len = std::strchr(names.c_str() + p, ';') - (names.c_str() + p);
            const NameWords w = name_words(base + p, len);
            const uint64_t fold = name_fold(base + p, len, w);
            insert_probe(t.table, base, p, len, fold, slot_hash(fold), w.word0, w.word1);
            p += len + 1;
        }
        return t.table.stations;
    };
    EXPECT_EQ(fill(TABLE_MAX_STATIONS), TABLE_MAX_STATIONS);
    EXPECT_DEATH(fill(TABLE_MAX_STATIONS + 1),
                 "fatal error in thread .* at src/engine/station_table.cpp:[0-9]+:\n"
                 "too many distinct station names: one table holds at most 131071 stations");
}

}  // namespace
