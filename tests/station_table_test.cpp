// The station table: names found again and kept apart, whichever way they
// are found or inserted; first slots and walks that names crafted to collide
// do not share, and the walk's bound; growth.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "engine/chunk_scanner.h"
#include "engine/partition_table.h"
#include "engine/station_table.h"
#include "run/worker_stations.h"
#include "support.h"

namespace {

struct TableHolder {
    StationTable table;
    explicit TableHolder(uint32_t slot_bits = TABLE_INITIAL_SLOT_BITS, uint32_t load_shift = TABLE_LOAD_SHIFT,
                         const NameKey& key = TEST_KEY)
        : table(create_table(key, slot_bits, load_shift)) {}
    ~TableHolder() { release_table(table); }
};

// Finds or inserts `name` the general way, as the fast path does for long
// names: the name is copied with its separator after it, as in a row.
uint32_t insert_name(StationTable& table, const std::string& name) {
    const std::string row = name + ";";
    const auto* p = reinterpret_cast<const unsigned char*>(row.data());
    const KeyedFold keyed = keyed_fold(table.key.slot, name_fold(name.size(), name_words(p, name.size())));
    return static_cast<uint32_t>(insert_probe(table, p, name.size(), keyed.a, keyed.b) - table.slots);
}

// The slot that holds `name`, found by looking at every slot; UINT32_MAX
// when none does. A failure when two do.
uint32_t slot_holding(const StationTable& table, const std::string& name) {
    uint32_t found = UINT32_MAX;
    for (uint32_t i = 0; i < table.capacity(); ++i) {
        const StationSlot& slot = table.slots[i];
        if (slot.occupied == 0 || std::string_view(reinterpret_cast<const char*>(slot.name_ptr), slot.name_len) != name) {
            continue;
        }
        EXPECT_EQ(found, UINT32_MAX) << "two slots hold " << name;
        found = i;
    }
    return found;
}

// The fast path on a row of `name` with the reading `tenths`, its allowances
// around it: the slot of the name, whose count the row must have raised (the
// scan may have grown the table, and moved it).
uint32_t fast_take(StationTable& table, const std::string& name, int tenths = 10) {
    const uint32_t before = slot_holding(table, name);
    const uint64_t count = before == UINT32_MAX ? 0 : table.slots[before].totals.count;
    const std::string row = name + ";" + temperature_text(tenths) + "\n";
    const GuardedInput guarded(row, SCAN_OVERREAD_BYTES, SCAN_UNDERREAD_BYTES);
    const ScannedRows scanned = scan_rows(table, guarded.input().base, 0, row.size() - 1);
    EXPECT_TRUE(scanned.well_formed && scanned.rows == 1) << name;
    const uint32_t slot = slot_holding(table, name);
    if (slot == UINT32_MAX) {
        ADD_FAILURE() << "no slot holds " << name;
        return 0;
    }
    EXPECT_EQ(table.slots[slot].totals.count, count + 1) << "the row went to another station than " << name;
    return slot;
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
            slots.push_back(fast_first ? fast_take(t.table, name) : insert_name(t.table, name));
        }
        ASSERT_EQ(t.table.stations(), names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i]);
            EXPECT_EQ(insert_name(t.table, names[i]), slots[i]);
            EXPECT_EQ(fast_take(t.table, names[i]), slots[i]);
            const StationSlot& slot = t.table.slots[slots[i]];
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot.name_ptr), slot.name_len), names[i]);
        }
        EXPECT_EQ(t.table.stations(), names.size()) << "nothing inserted twice";
    }
}

// Names at the boundaries of the word and fold rules (empty, 7, 8, 15, 16,
// 17, 24, 32 bytes), and 32-byte names that share a fold: each inserted
// once, whichever path finds it first, is found again by both paths in its
// own slot, and a name's slot keeps its own bytes; with every scanner.
TEST(StationTable, NamesAreFoundAgainAndKeptApartOnBothPaths) {
    for_each_scan_kernel([](const char* kernel) {
        SCOPED_TRACE(kernel);
        names_are_found_again_and_kept_apart_on_both_paths();
    });
}

// A slot keeps a name's factors (its words with the key's), and a free
// slot's are 0. A name of 15 bytes made of the key's own slot words (which
// only the key's holder could write) comes closest: its first factor is 0,
// and its second only the separator against the key's top byte. Each such
// name is a station of its own, found again, under a thousand keys (about
// four of which have the separator as their top byte, before that byte is
// set apart), with every scanner.
TEST(StationTable, NamesMadeOfTheKeyAreNotFreeSlots) {
    for_each_scan_kernel([](const char* kernel) {
        SCOPED_TRACE(kernel);
        for (uint64_t seed = 0; seed < 1000; ++seed) {
            const NameKey key = fixed_name_key(seed);
            std::string name(15, '\0');
            std::memcpy(name.data(), &key.slot[0], 8);
            std::memcpy(name.data() + 8, &key.slot[1], 7);
            if (name.find_first_of(";\n\r") != std::string::npos) continue;
            TableHolder t(4, TABLE_LOAD_SHIFT, key);
            const uint32_t slot = fast_take(t.table, name);
            EXPECT_EQ(fast_take(t.table, name), slot) << seed;
            EXPECT_EQ(t.table.stations(), 1u) << seed;
        }
    });
}

// The scanner's first slot is slot_hash's, whatever the fold, the size and
// the key.
TEST(StationTable, FirstSlotIsTheSlotHash) {
    for (uint32_t bits : {1u, 10u, TABLE_INITIAL_SLOT_BITS, 20u}) {
        for (uint64_t seed : {1u, 2u}) {
            TableHolder t(bits, TABLE_LOAD_SHIFT, fixed_name_key(seed));
            std::mt19937_64 rng(8);
            for (int i = 0; i < 100000; ++i) {
                const NameFold fold = i < 64 ? NameFold{uint64_t{1} << i, 0} : NameFold{rng(), rng()};
                ASSERT_EQ(first_slot(view_of(t.table), keyed_fold(t.table.key.slot, fold)),
                          &t.table.slots[slot_hash(t.table.key, fold, bits)]);
            }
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

// The probes from a name's first slot to its own slot, the first slot
// counted: where a lookup of it ends.
uint64_t probes_to(const StationTable& table, const std::string& name) {
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const NameWords w = name_words(reinterpret_cast<const unsigned char*>((name + ";").data()), name.size());
    TableWalk walk(slot_hash(table.key, name_fold(name.size(), w), table.slot_bits), table.index_mask());
    while (table.slots[walk.at].name_len != name.size() ||
           std::memcmp(table.slots[walk.at].name_ptr, p, name.size()) != 0) {
        if (walk.probes > table.capacity()) return walk.probes;  // not on its walk
        walk.next(table.key, p, name.size());
    }
    return walk.probes;
}

// 8 random lower-case letters.
// `n` letters drawn in order (one call, so that the draws' order does not
// rest on the compiler's order of evaluating an expression's operands).
std::string letters(std::mt19937_64& rng, size_t n) {
    std::string s(n, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

// Families of names crafted to share a slot without the key: 15-byte names
// whose two words have one exclusive-or (an exclusive-or fold's collisions);
// 20-byte names that differ only in the top bytes of their two words (a
// 64-bit product's: those bytes move only the product's top byte); 32-byte
// names with equal first 16 bytes, which share a first slot under every key.
// The first two spread over the slots as random names would; the third's
// walks part once past that slot's pair (the two slots every walk starts
// with). So with every key, no name's lookup is long, and the rows of a
// family take a few probes each, not a walk through it.
TEST(StationTable, NamesCraftedToCollideWithoutTheKeyDoNot) {
    constexpr size_t FAMILY = 20000;
    std::mt19937_64 rng(9);
    std::vector<std::string> xor_family, top_bytes_family, prefix_family;
    // Byte k of word0 and byte k of word1 (k < 7) flipped alike, which keeps
    // their exclusive-or.
    const std::string base = "abcdefghijklmno";
    std::unordered_set<std::string> seen;
    while (xor_family.size() < FAMILY) {
        std::string name = base;
        for (int k = 0; k < 7; ++k) {
            const char d = static_cast<char>(rng() % 8);  // keeps a byte of 0x60 to 0x6F in that range
            name[k] = static_cast<char>(name[k] ^ d);
            name[8 + k] = static_cast<char>(name[8 + k] ^ d);
        }
        if (seen.insert(name).second) xor_family.push_back(name);
    }
    for (int hi0 = 0; hi0 < 256 && top_bytes_family.size() < FAMILY; ++hi0) {
        for (int hi1 = 0; hi1 < 256 && top_bytes_family.size() < FAMILY; ++hi1) {
            std::string name = "top-bytes-family-xyz";
            name[7] = static_cast<char>(hi0 == ';' || hi0 == '\n' ? 'q' : hi0);
            name[15] = static_cast<char>(hi1 == ';' || hi1 == '\n' ? 'q' : hi1);
            top_bytes_family.push_back(name);
        }
    }
    std::sort(top_bytes_family.begin(), top_bytes_family.end());
    top_bytes_family.erase(std::unique(top_bytes_family.begin(), top_bytes_family.end()), top_bytes_family.end());
    seen.clear();
    while (prefix_family.size() < FAMILY) {
        std::string name = "family-of-names-" + letters(rng, 16);
        if (seen.insert(name).second) prefix_family.push_back(name);
    }
    for (uint64_t seed : {1u, 2u, 3u}) {
        for (const auto* family : {&xor_family, &top_bytes_family, &prefix_family}) {
            SCOPED_TRACE(testing::Message() << "key " << seed << ", family of " << family->front());
            TableHolder t(TABLE_INITIAL_SLOT_BITS, TABLE_LOAD_SHIFT, fixed_name_key(seed));
            std::map<uint32_t, uint64_t> first_slots;
            for (const std::string& name : *family) {
                insert_name(t.table, name);
                const NameWords w = name_words(reinterpret_cast<const unsigned char*>((name + ";").data()), name.size());
                ++first_slots[slot_hash(t.table.key, name_fold(name.size(), w), t.table.slot_bits)];
            }
            ASSERT_EQ(t.table.stations(), family->size());
            uint64_t busiest = 0, total = 0, longest = 0;
            for (const auto& [slot, names] : first_slots) busiest = std::max(busiest, names);
            for (const std::string& name : *family) {
                const uint64_t probes = probes_to(t.table, name);
                total += probes;
                longest = std::max(longest, probes);
            }
            if (family != &prefix_family) {
                // Some 20,000 names in 2^18 slots: a few share any slot.
                EXPECT_LE(busiest, 8u);
            }
            // Two probes or so for a name of its own; one more where the
            // first slot's pair is the family's too.
            EXPECT_LT(static_cast<double>(total) / static_cast<double>(family->size()),
                      family == &prefix_family ? 3.5 : 2.5);
            EXPECT_LE(longest, TABLE_PROBE_LIMIT);
        }
    }
}

// With the key known, names can be solved to share a first slot and their
// walk's step in a table of 2^10 slots: without a bound they would lie on one
// walk, each new one's insert passing all the others, the last at the end of
// a walk through the whole family. The bound doubles the table instead
// (their steps differ in the higher bits), as often as allowed, which parts
// the walk. Names of one first 16 bytes share a first slot at every size, and
// steps alike in their low bits keep meeting every few probes, so a family
// solved by the key's holder is not always brought within TABLE_PROBE_LIMIT:
// the table stops growing at its cap, and the walks stay well short of the
// family's.
TEST(StationTable, AWalkPastTheLimitGrowsTheTable) {
    constexpr uint32_t BITS = 10;
    constexpr size_t FAMILY = 40;
    TableHolder t(BITS);
    std::mt19937_64 rng(10);
    std::vector<std::string> family;
    uint32_t shared_step = 0;
    while (family.size() < FAMILY) {
        // Equal first 16 bytes and length: one first slot under every key.
        const std::string name = "solved-for-a-key" + letters(rng, 16);
        const uint32_t step =
            probe_step(TEST_KEY, reinterpret_cast<const unsigned char*>(name.data()), name.size()) & ((1u << BITS) - 1);
        if (family.empty()) shared_step = step;
        if (step == shared_step && std::find(family.begin(), family.end(), name) == family.end()) family.push_back(name);
    }
    for (const std::string& name : family) insert_name(t.table, name);
    // 40 stations fill 2^10 slots to less than their load: only the walks
    // grew the table.
    EXPECT_GT(t.table.slot_bits, BITS);
    EXPECT_EQ(t.table.slot_bits, BITS + 2) << "grown to its cap, 2^3 times sparser than 41 stations need";
    uint64_t longest = 0;
    for (const std::string& name : family) {
        longest = std::max(longest, probes_to(t.table, name));
        const StationSlot& slot = t.table.slots[insert_name(t.table, name)];
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot.name_ptr), slot.name_len), name);
    }
    EXPECT_LE(longest, FAMILY * 2 / 3);
    EXPECT_EQ(t.table.stations(), FAMILY) << "nothing inserted twice";
}

// Ends the test program when the guarded scope has not ended within
// `seconds`: a hang guard for a test that must not take unbounded time,
// far above what it takes.
class HangGuard {
public:
    explicit HangGuard(int seconds)
        : watcher_([this, seconds] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
                  std::fprintf(stderr, "hang guard: not done within %d s\n", seconds);
                  std::_Exit(1);
              }
          }) {}
    ~HangGuard() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        watcher_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watcher_;
};

// A crafted file through the whole run: names in families that share a slot
// without the key (as above), enough of them that the workers forward rows
// to the partitions, each in a few rows, in an order that makes every row a
// family's. With 1, 2, 3 and 8 workers, the report is the byte-at-a-time
// path's, under the test's key and under a random one, within a generous
// time.
TEST(StationTable, ACraftedFileIsAggregatedInBoundedTime) {
    std::mt19937_64 rng(11);
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    while (names.size() < 2 * WORKER_STATION_LIMIT) {
        std::string name = names.size() % 2 == 0 ? "family-of-names-" + letters(rng, 16)
                                                 : "abcdefghijklmno";
        if (names.size() % 2 == 1) {
            for (int k = 0; k < 7; ++k) {
                const char d = static_cast<char>(rng() % 8);
                name[k] = static_cast<char>(name[k] ^ d);
                name[8 + k] = static_cast<char>(name[8 + k] ^ d);
            }
        }
        if (seen.insert(name).second) names.push_back(name);
    }
    std::string rows;
    for (int round = 0; round < 3; ++round) {
        for (const std::string& name : names) rows += name + ";" + std::to_string(round) + "." + std::to_string(round) + "\n";
    }
    const Reading expected = byte_at_a_time(rows);
    const HangGuard guard(600);
    for (unsigned workers : {1u, 2u, 3u, 8u}) {
        for (const NameKey& key : {TEST_KEY, random_name_key()}) {
            EXPECT_TRUE(same_outcome(aggregate_bytes(rows, workers, Way::memory, {}, false, key), expected)) << workers;
        }
    }
}

TEST(StationTable, FirstReadingSetsMinAndMax) {
    for (int t : {999, -999, 0, 5}) {
        TableHolder h;
        const uint32_t i = insert_name(h.table, "x");
        h.table.slots[i].totals.add(t);
        EXPECT_EQ(h.table.slots[i].totals.min, t);
        EXPECT_EQ(h.table.slots[i].totals.max, t);
        EXPECT_EQ(h.table.slots[i].totals.count, 1u);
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
    std::map<std::string, Totals> expected;
    for (size_t i = 0; i < names.size(); ++i) {
        // Each new name, then one of the earlier ones again, by either path.
        for (const std::string& name : {names[i], names[rng() % (i + 1)]}) {
            const int32_t tenths = static_cast<int32_t>(rng() % 1999) - 999;
            if (rng() % 2) {
                fast_take(t.table, name, tenths);
            } else {
                const uint32_t slot = insert_name(t.table, name);  // before `slots`, which it may move
                t.table.slots[slot].totals.add(tenths);
            }
            auto [it, fresh] = expected.try_emplace(name, Totals{.sum = tenths, .count = 1, .min = tenths, .max = tenths});
            if (!fresh) {
                it->second = {.sum = it->second.sum + tenths, .count = it->second.count + 1,
                              .min = std::min(it->second.min, tenths), .max = std::max(it->second.max, tenths)};
            }
        }
    }
    EXPECT_EQ(t.table.stations(), names.size());
    EXPECT_LE(t.table.stations(), t.table.capacity() / 2);
    for (const std::string& name : names) {
        const StationSlot& slot = t.table.slots[insert_name(t.table, name)];
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(slot.name_ptr), slot.name_len), name);
        const Totals& e = expected.at(name);
        EXPECT_EQ(slot.totals, e) << name;
    }
    EXPECT_EQ(t.table.stations(), names.size()) << "nothing inserted twice";
}

}  // namespace

// Rows of names that all have one hash, so that every one after the first
// meets the others' records on its walk and is told apart by its bytes
// alone: names of one length that differ in their first byte, in a whole
// word, or in the last byte of a part word; names that are prefixes of
// others; the empty name. Each row's padding in the outbox holds bytes that
// would continue another name. Each name gets its own record and readings,
// through an outbox and again through find_or_add.
TEST(PartitionTable, NamesOfOneHashAreToldApartByTheirBytes) {
    const std::vector<std::string> names = {
        "",          "a",         "b",          "ab",         "abcdefg",          "abcdefgh",
        "abcdefgi",  "bbcdefgh",  "abcdefghi",  "abcdefghj",  "abcdefghijklmnop", "abcdefghijklmnoq",
        "abcdefghXjklmnop",       "abcdefghijklmnopqrstuvw",  "abcdefghijklmnopqrstuvx",
    };
    constexpr uint64_t HASH = 0x123456789abcdef0ULL;
    Outbox box;
    std::map<std::string, int> rows_of;
    for (int round = 0; round < 3; ++round) {
        for (size_t k = 0; k < names.size(); ++k) {
            const std::string& name = names[k];
            const uint64_t bytes = forwarded_row_bytes(name.size());
            reserve_outbox(box, bytes);
            unsigned char* at = box.bytes + box.used;
            const ForwardedRow header{HASH, static_cast<uint32_t>(name.size()), static_cast<int32_t>(k)};
            std::memcpy(at, &header, sizeof header);
            // The padding continues the longest name, as if it were that one.
            const std::string& longest = names.back();
            std::memcpy(at + sizeof header, longest.data(), bytes - sizeof header);
            std::memcpy(at + sizeof header, name.data(), name.size());
            box.used += bytes;
            ++rows_of[name];
        }
    }
    PartitionMemory memory;
    PartitionTable table;
    aggregate_outbox(memory, table, box);
    std::free(box.bytes);
    EXPECT_EQ(table.stations, names.size());
    std::map<std::string, uint64_t> counted;
    for_each_station(table, [&](const PartitionRecord& r) {
        counted[std::string(reinterpret_cast<const char*>(&r + 1), r.name_len)] += r.count;
    });
    for (size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k]);
        EXPECT_EQ(counted[names[k]], 3u);
        const PartitionRecord* r = find_or_add(memory, table, HASH, reinterpret_cast<const unsigned char*>(names[k].data()),
                                               names[k].size());
        EXPECT_EQ(r->min, static_cast<int16_t>(k));
        EXPECT_EQ(r->max, static_cast<int16_t>(k));
    }
    EXPECT_EQ(table.stations, names.size());
}
