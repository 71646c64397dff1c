// The station table: names found again and kept apart, whichever way they
// are found or inserted; the walk of names that share a first slot; growth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "engine/chunk_scanner.h"
#include "engine/station_table.h"
#include "support.h"

namespace {

struct TableHolder {
    StationTable table;
    explicit TableHolder(uint32_t slot_bits = TABLE_INITIAL_SLOT_BITS, uint32_t load_shift = TABLE_LOAD_SHIFT)
        : table(create_table(slot_bits, load_shift)) {}
    ~TableHolder() { release_table(table); }
};

// Finds or inserts `name` the general way, as the fast path does for long
// names: the name is copied with its separator after it, as in a row.
uint32_t insert_name(StationTable& table, const std::string& name) {
    const std::string row = name + ";";
    const auto* p = reinterpret_cast<const unsigned char*>(row.data());
    const NameWords words = name_words(p, name.size());
    const uint64_t fold = name_fold(name.size(), words);
    return static_cast<uint32_t>(insert_probe(table, p, name.size(), fold, words.word0, words.word1) - table.slots);
}

// The fast path's name step on a row of `name`: the slot it finds.
uint32_t fast_locate(StationTable& table, const std::string& name) {
    const std::string row = name + ";1.0\n" + std::string(SCAN_OVERREAD_BYTES, '\n');
    const OwnedInput owned(row);
    return static_cast<uint32_t>(locate_name(table, owned.input().base, name.size()) - table.slots);
}

void names_are_found_again_and_kept_apart_on_both_paths() {
    const std::string g1 = "ABCDEFGH", g2 = "12345678";
    const std::vector<std::string> names = {
        "",        "abcdefg", "abcdefgh", "abcdefghijklmno", "abcdefghijklmnop", "abcdefghijklmnopq",
        "abcdefghijklmnop" + g1, "abcdefghijklmnop" + g1 + g2, "abcdefghijklmnop" + g2 + g1, "a", "ab",
    };
    for (bool fast_first : {false, true}) {
        TableHolder t;
        std::vector<uint32_t> slots;
        for (const std::string& name : names) {
            slots.push_back(fast_first ? fast_locate(t.table, name) : insert_name(t.table, name));
        }
        ASSERT_EQ(t.table.stations, names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            EXPECT_EQ(insert_name(t.table, names[i]), slots[i]);
            EXPECT_EQ(fast_locate(t.table, names[i]), slots[i]);
            const StationSlot& slot = t.table.slots[slots[i]];
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot.name_ptr), slot.name_len), names[i]);
        }
        EXPECT_EQ(t.table.stations, names.size()) << "nothing inserted twice";
    }
}

// Names at the boundaries of the word and fold rules (empty, 7, 8, 15, 16,
// 17, 24, 32 bytes), the 15- and 16-byte names that share a first slot, and
// 32-byte names that share a fold: each inserted once, whichever path finds
// it first, is found again by both paths in its own slot, and a name's slot
// keeps its own bytes; with every scanner.
TEST(StationTable, NamesAreFoundAgainAndKeptApartOnBothPaths) {
    for_each_scan_kernel([](const char* kernel) {
        SCOPED_TRACE(kernel);
        names_are_found_again_and_kept_apart_on_both_paths();
    });
}

// The scanner's first slot is slot_hash's, whatever the fold and the size.
TEST(StationTable, FirstSlotIsTheSlotHash) {
    for (uint32_t bits : {1u, 10u, TABLE_INITIAL_SLOT_BITS, 20u}) {
        TableHolder t(bits);
        std::mt19937_64 rng(8);
        for (int i = 0; i < 100000; ++i) {
            const uint64_t fold = i < 64 ? uint64_t{1} << i : rng();
            ASSERT_EQ(first_slot(view_of(t.table), fold), &t.table.slots[slot_hash(fold, bits)]) << fold;
        }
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
        const uint64_t fold = name_fold(32, w);
        if (p == 0) shared_fold = fold;
        ASSERT_EQ(fold, shared_fold);
        insert_probe(t.table, base + p, 32, fold, w.word0, w.word1);
    }
    ASSERT_EQ(t.table.stations, static_cast<uint32_t>(family));
    uint64_t total_steps = 0, longest = 0;
    for (uint64_t p : offsets) {
        uint64_t steps = 0;
        const uint32_t step = probe_step(base + p, 32);
        for (uint32_t i = slot_hash(shared_fold, t.table.slot_bits);
             std::memcmp(t.table.slots[i].name_ptr, base + p, 32) != 0; i = (i + step) & t.table.index_mask()) {
            ASSERT_LT(++steps, t.table.capacity()) << "name not on its probe walk";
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
        const uint32_t i = insert_name(h.table, "x");
        add_reading(h.table.slots[i], t);
        EXPECT_EQ(h.table.slots[i].min, t);
        EXPECT_EQ(h.table.slots[i].max, t);
        EXPECT_EQ(h.table.slots[i].count, 1u);
    }
}

// A table that starts with two slots and doubles at half load, over and
// over, as names come by either path, with readings in between: every name
// keeps its own slot, bytes and readings, and the slots of names found again
// before a growth are where the table sends them after it.
TEST(StationTable, GrowsKeepingEveryStation) {
    std::mt19937_64 rng(16);
    std::vector<std::string> names;
    for (int i = 0; i < 5000; ++i) {
        names.push_back(i % 3 == 0 ? std::to_string(i) + "s" : random_name(rng, 1 + rng() % 60, true));
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    TableHolder t(1, 1);
    std::map<std::string, StationTotals> expected;
    for (size_t i = 0; i < names.size(); ++i) {
        // Each new name, then one of the earlier ones again, by either path.
        for (const std::string& name : {names[i], names[rng() % (i + 1)]}) {
            const int32_t tenths = static_cast<int32_t>(rng() % 1999) - 999;
            const uint32_t slot = rng() % 2 ? fast_locate(t.table, name) : insert_name(t.table, name);
            add_reading(t.table.slots[slot], tenths);
            auto [it, fresh] = expected.try_emplace(name, StationTotals{tenths, tenths, tenths, 1});
            if (!fresh) {
                it->second = {std::min(it->second.min, tenths), it->second.sum + tenths,
                              std::max(it->second.max, tenths), it->second.count + 1};
            }
        }
    }
    EXPECT_EQ(t.table.stations, names.size());
    EXPECT_LE(t.table.stations, t.table.capacity() / 2);
    for (const std::string& name : names) {
        const StationSlot& slot = t.table.slots[insert_name(t.table, name)];
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(slot.name_ptr), slot.name_len), name);
        const StationTotals& e = expected.at(name);
        EXPECT_EQ(slot.min, e.min) << name;
        EXPECT_EQ(slot.max, e.max) << name;
        EXPECT_EQ(slot.sum, e.sum) << name;
        EXPECT_EQ(slot.count, e.count) << name;
    }
    EXPECT_EQ(t.table.stations, names.size()) << "nothing inserted twice";
}

}  // namespace
