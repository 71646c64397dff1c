#include "results/totals.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "results/utf8.h"
#include "platform/workers.h"
#include "core/bytes.h"
#include "core/on_exit.h"
#include "engine/partitions.h"
#include "platform/fatal.h"
#include "platform/memory.h"

namespace {

// --- Report order ---------------------------------------------------------------
//
// UTF-16 orders code points as their values, but for those from U+E000 to
// U+FFFF, which come after the supplementary planes (whose surrogates are
// D800 to DFFF). UTF-8 orders well-formed text as code point values, byte by
// byte, its lead bytes telling the ranges apart: EE and EF begin U+E000 to
// U+FFFF, F0 to F4 the supplementary planes, and no other byte of well-formed
// text is EE or above. So report order is the byte order of a name's lossy
// decoding (valid UTF-8) with EE and EF moved above F0 to F4: the name's
// order bytes.

// The order byte of a byte of well-formed UTF-8.
constexpr unsigned char order_byte(unsigned char b) {
    constexpr unsigned char HIGH[18] = {
        0xF3, 0xF4,                    // EE, EF: U+E000..U+FFFF, after the supplementary planes
        0xEE, 0xEF, 0xF0, 0xF1, 0xF2,  // F0..F4: the supplementary planes
        0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,  // never in UTF-8
    };
    return b < 0xEE ? b : HIGH[b - 0xEE];
}

// The order bytes of a name, one at a time.
class OrderBytes {
public:
    explicit OrderBytes(std::string_view name)
        : p_(reinterpret_cast<const unsigned char*>(name.data())), end_(p_ + name.size()) {}

    // The next order byte, or -1 at the end (and after it).
    int next() {
        if (at_ < pending_) return buffer_[at_++];
        if (p_ == end_) return -1;
        if (*p_ < 0x80) return *p_++;
        const Utf8Step step = decode_utf8_step(
            std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(end_ - p_)));
        static constexpr unsigned char REPLACEMENT[3] = {0xEF, 0xBF, 0xBD};  // U+FFFD
        const unsigned char* const bytes = step.valid ? p_ : REPLACEMENT;
        pending_ = step.valid ? static_cast<unsigned>(step.length) : 3;
        for (unsigned k = 0; k < pending_; ++k) buffer_[k] = order_byte(bytes[k]);
        p_ += step.length;
        at_ = 1;
        return buffer_[0];
    }

private:
    const unsigned char* p_;
    const unsigned char* end_;
    unsigned char buffer_[4] = {};
    unsigned pending_ = 0;
    unsigned at_ = 0;
};

// Report order as a three-way comparison: order bytes, then the names' bytes.
int report_compare(std::string_view a, std::string_view b) {
    OrderBytes x(a), y(b);
    for (;;) {
        const int c = x.next(), d = y.next();
        if (c != d) return c < d ? -1 : 1;  // -1, the end, comes first
        if (c < 0) break;
    }
    // char_traits<char> compares as unsigned char.
    const int raw = a.compare(b);
    return raw < 0 ? -1 : raw > 0 ? 1 : 0;
}

// Order bytes 8 * word to 8 * word + 7 of a name as a big-endian number, 0
// after its end: names whose order bytes before them are equal and whose
// words differ are in the order of their words; equal words say nothing.
uint64_t order_word(std::string_view name, unsigned word) {
    const size_t from = size_t{8} * word;
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    if (name.size() >= from + 8) {
        // ASCII up to the word's end: its own order bytes, in place.
        uint64_t ascii = 0;
        for (size_t o = 0; o <= from; o += 8) ascii |= load_le64(p + o);
        if ((ascii & 0x8080808080808080ULL) == 0) return __builtin_bswap64(load_le64(p + from));
    }
    OrderBytes bytes(name);
    for (size_t k = 0; k < from; ++k) bytes.next();
    uint64_t prefix = 0;
    for (int k = 0; k < 8; ++k) {
        const int b = bytes.next();
        prefix = prefix << 8 | static_cast<uint64_t>(b < 0 ? 0 : b);
    }
    return prefix;
}

// Order bytes 0 to 7 (order_word(name, 0)) of a name, `valid` when it is
// known to be valid UTF-8. Where they lie in well-formed sequences, as in
// most names, they are the name's bytes, each mapped by order_byte, with no
// decoding.
uint64_t order_prefix(std::string_view name, bool valid_name) {
    const size_t valid = valid_name ? name.size() : valid_utf8_prefix(name, 8);
    if (valid < 8 && valid < name.size()) return order_word(name, 0);
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    uint64_t prefix = 0;
    for (size_t k = 0; k < 8; ++k) prefix = prefix << 8 | (k < name.size() ? order_byte(p[k]) : 0);
    return prefix;
}

// An item to sort, with the prefix of its name.
struct Keyed {
    uint64_t prefix;
    const void* item;
};
using KeyedItems = std::vector<Keyed, HugePageAllocator<Keyed>>;

// How many words of their order bytes sort names with equal prefixes before
// the whole comparison does: 32 bytes, past the prefixes that names share in
// most sets of them.
constexpr unsigned SORTED_WORDS = 4;

// Puts the items from `first` to `last` in the order of the top byte of
// their prefix, in place: a counting pass, then each item swapped into its
// byte's range. starts[b] to starts[b + 1] is then the range of byte b, from
// `first`.
void spread_by_top_byte(Keyed* first, Keyed* last, size_t (&starts)[257]) {
    const auto byte_of = [](const Keyed& k) { return static_cast<unsigned>(k.prefix >> 56); };
    std::fill(std::begin(starts), std::end(starts), 0);
    for (const Keyed* k = first; k < last; ++k) ++starts[byte_of(*k) + 1];
    for (unsigned b = 0; b < 256; ++b) starts[b + 1] += starts[b];
    if (first == last || starts[byte_of(*first) + 1] - starts[byte_of(*first)] == static_cast<size_t>(last - first)) {
        return;  // all of one byte
    }
    size_t next[256];
    std::copy(starts, starts + 256, next);
    for (unsigned b = 0; b < 256; ++b) {
        while (next[b] < starts[b + 1]) {
            const unsigned home = byte_of(first[next[b]]);
            if (home == b) {
                ++next[b];
            } else {
                std::swap(first[next[b]], first[next[home]++]);
            }
        }
    }
}

// Ranges of at most this many items are sorted by comparisons; larger ones
// by the bytes of their prefix, from the lowest up: a counting pass for all
// eight, then one pass for each byte in which they differ, each a read and
// a write an item, where std::sort takes some log2(n) comparisons that
// mispredict half the time.
constexpr size_t BYTE_SORT_FROM = 256;

// Sorts the items from `first` to `last` by their prefix; `scratch` has room
// for as many items.
void sort_by_prefix(Keyed* first, Keyed* last, Keyed* scratch) {
    const auto n = static_cast<size_t>(last - first);
    if (n <= BYTE_SORT_FROM) {
        std::sort(first, last, [](const Keyed& a, const Keyed& b) { return a.prefix < b.prefix; });
        return;
    }
    size_t counts[8][256] = {};
    for (const Keyed* k = first; k < last; ++k) {
        for (unsigned byte = 0; byte < 8; ++byte) ++counts[byte][(k->prefix >> (8 * byte)) & 0xFF];
    }
    Keyed* from = first;
    Keyed* to = scratch;
    for (unsigned byte = 0; byte < 8; ++byte) {
        size_t* const at = counts[byte];
        if (at[(first->prefix >> (8 * byte)) & 0xFF] == n) continue;  // all alike in this byte
        size_t sum = 0;
        for (unsigned b = 0; b < 256; ++b) sum += std::exchange(at[b], sum);
        for (const Keyed* k = from; k < from + n; ++k) to[at[(k->prefix >> (8 * byte)) & 0xFF]++] = *k;
        std::swap(from, to);
    }
    if (from != first) std::copy(from, from + n, first);
}

// Sorts the items from `first` to `last`, whose names' order bytes before
// word `word` are equal and whose `prefix` is that word, in report order:
// by the word, then each run of equal words by the next one, then by the
// whole comparison.
template <typename NameOf>
void sort_by_words(Keyed* first, Keyed* last, Keyed* scratch, unsigned word, NameOf name_of) {
    if (last - first < 2) return;
    if (word == SORTED_WORDS) {
        std::sort(first, last, [&name_of](const Keyed& a, const Keyed& b) {
            return report_compare(name_of(a.item), name_of(b.item)) < 0;
        });
        return;
    }
    sort_by_prefix(first, last, scratch);
    for (Keyed* run = first; run < last;) {
        Keyed* end = run + 1;
        while (end < last && end->prefix == run->prefix) ++end;
        if (end - run > 1) {
            for (Keyed* k = run; k < end; ++k) k->prefix = order_word(name_of(k->item), word + 1);
            sort_by_words(run, end, scratch + (run - first), word + 1, name_of);
        }
        run = end;
    }
}

// Sorts `keyed`, whose prefixes are those of their names, in report order of
// the names name_of(item) gives: first by the top byte of the prefix
// (spread_by_top_byte), then each range (sort_by_words), on up to `threads`
// threads.
template <typename NameOf>
void sort_keyed(KeyedItems& keyed, NameOf name_of, unsigned threads = 1) {
    size_t starts[257];
    spread_by_top_byte(keyed.data(), keyed.data() + keyed.size(), starts);
    // Room for sort_by_prefix, each byte's range its own part of it.
    HugePageAllocator<Keyed> allocator;
    Keyed* const scratch = allocator.allocate(std::max<size_t>(keyed.size(), 1));
    const OnExit release([&] { allocator.deallocate(scratch, std::max<size_t>(keyed.size(), 1)); });
    share_tasks(threads, 256, [&](size_t b) {
        sort_by_words(keyed.data() + starts[b], keyed.data() + starts[b + 1], scratch + starts[b], 0, name_of);
    });
}

// Adds `more` into `into`: the smallest minimum, the largest maximum, the
// sums and the counts added; std::overflow_error past MAX_STATION_ROWS or
// 64 bits, with `into` unchanged.
void add_totals(Totals& into, const Totals& more) {
    if (!merge_within_limit(into, more)) {
        throw std::overflow_error("a station's merged totals would be of more than " +
                                  std::to_string(MAX_STATION_ROWS) + " rows, past what 64-bit sums keep exact");
    }
}

bool raw_equal(std::string_view a, std::string_view b) { return a.size() == b.size() && a == b; }

using Entries = TotalsMap::Entries;

// Name bytes are kept in blocks of 64 KiB, a longer name in a block of its
// own size.
constexpr size_t NAME_BLOCK_BYTES = size_t{64} << 10;

}  // namespace

bool report_less(std::string_view a, std::string_view b) { return report_compare(a, b) < 0; }

bool too_many_rows(const TotalsMap& totals) {
    return std::any_of(totals.begin(), totals.end(),
                       [](const TotalsMap::value_type& entry) { return entry.second.count > MAX_STATION_ROWS; });
}

// --- TotalsMap ----------------------------------------------------------------------

void TotalsMap::FreeMemory::operator()(void* memory) const { std::free(memory); }

TotalsMap::TotalsMap(const TotalsMap& other) : entries_(other.entries_), known_valid_(other.known_valid_) {
    for (value_type& entry : entries_) entry.first = keep(entry.first);
}

TotalsMap& TotalsMap::operator=(const TotalsMap& other) {
    if (this != &other) *this = TotalsMap(other);
    return *this;
}

std::string_view TotalsMap::keep(std::string_view name) {
    if (name.empty()) return {};
    if (name.size() > free_bytes_) {
        const size_t bytes = std::max(NAME_BLOCK_BYTES, name.size());
        void* const block = std::malloc(bytes);
        if (block == nullptr) allocation_failed(bytes);
        blocks_.emplace_back(block);
        free_ = static_cast<unsigned char*>(block);
        free_bytes_ = bytes;
    }
    std::memcpy(free_, name.data(), name.size());
    const std::string_view kept(reinterpret_cast<const char*>(free_), name.size());
    free_ += name.size();
    free_bytes_ -= name.size();
    return kept;
}

TotalsMap::const_iterator TotalsMap::find(std::string_view name) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                                     [](const value_type& e, std::string_view n) { return report_less(e.first, n); });
    return it != entries_.end() && raw_equal(it->first, name) ? it : entries_.end();
}

TotalsMap::iterator TotalsMap::find(std::string_view name) {
    return entries_.begin() + (std::as_const(*this).find(name) - entries_.cbegin());
}

const Totals& TotalsMap::at(std::string_view name) const {
    const auto it = find(name);
    if (it == entries_.end()) throw std::out_of_range("no station of that name");
    return it->second;
}

std::pair<TotalsMap::iterator, bool> TotalsMap::try_emplace(std::string_view name, const Totals& totals) {
    // In order at the end, as a packed table is read, without a search.
    if (entries_.empty() || report_less(entries_.back().first, name)) {
        known_valid_.clear();
        entries_.emplace_back(keep(name), totals);
        return {entries_.end() - 1, true};
    }
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                                     [](const value_type& e, std::string_view n) { return report_less(e.first, n); });
    if (it != entries_.end() && raw_equal(it->first, name)) return {it, false};
    const ptrdiff_t at = it - entries_.begin();
    known_valid_.clear();
    const std::string_view kept = keep(name);
    return {entries_.insert(entries_.begin() + at, value_type(kept, totals)), true};
}

bool operator==(const TotalsMap& a, const TotalsMap& b) {
    return std::equal(a.entries_.begin(), a.entries_.end(), b.entries_.begin(), b.entries_.end(),
                      [](const TotalsMap::value_type& x, const TotalsMap::value_type& y) {
                          return raw_equal(x.first, y.first) && x.second == y.second;
                      });
}

// --- Merging --------------------------------------------------------------------------

void merge_totals(TotalsMap& into, const TotalsMap& from) {
    Entries merged;
    merged.reserve(into.size() + from.size());
    auto a = into.entries_.begin();
    auto b = from.entries_.begin();
    while (a != into.entries_.end() || b != from.entries_.end()) {
        const int order = a == into.entries_.end()   ? 1
                          : b == from.entries_.end() ? -1
                                                     : report_compare(a->first, b->first);
        if (order < 0) {
            merged.push_back(*a++);
        } else if (order > 0) {
            merged.emplace_back(into.keep(b->first), b->second);
            ++b;
        } else {
            merged.push_back(*a++);
            add_totals(merged.back().second, b->second);
            ++b;
        }
    }
    into.entries_.swap(merged);
    into.known_valid_.clear();
}

TotalsMap partition_totals(StationPartitions& partitions, unsigned threads) {
    // The records, each partition's from its place on, then in report order;
    // their names are distinct. The indexes' pages go first, for these
    // arrays to take.
    release_partition_indexes(partitions);
    std::vector<size_t> starts{0};
    for (const Partition& p : partitions.parts) starts.push_back(starts.back() + p.table.stations);
    KeyedItems keyed(starts.back());
    // Each item is its record, whose lowest bit (a record lies at a multiple
    // of 8) says whether its name is valid UTF-8: found here, where the
    // records are read in the order they lie, it spares the report the check
    // where it reaches each name at random.
    const auto record_of = [](const void* item) {
        return reinterpret_cast<const PartitionRecord*>(reinterpret_cast<uintptr_t>(item) & ~uintptr_t{1});
    };
    const auto name_of = [&record_of](const void* item) {
        const PartitionRecord* const record = record_of(item);
        return std::string_view(reinterpret_cast<const char*>(record + 1), record->name_len);
    };
    share_tasks(threads, PARTITIONS, [&](size_t p) {
        Keyed* k = keyed.data() + starts[p];
        for_each_station(partitions.parts[p].table, [&](const PartitionRecord& r) {
            const std::string_view name(reinterpret_cast<const char*>(&r + 1), r.name_len);
            const bool valid = is_valid_utf8(name);
            *k++ = {order_prefix(name, valid), reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(&r) | valid)};
        });
    });
    sort_keyed(keyed, name_of, threads);
    TotalsMap totals;
    totals.entries_.resize(keyed.size());
    totals.known_valid_.resize(keyed.size());
    // Records lie in no order: each is fetched some entries ahead, so that
    // the trips to memory overlap; the entries in pieces, on up to `threads`
    // threads.
    constexpr size_t PIECE = size_t{1} << 16;
    share_tasks(threads, (keyed.size() + PIECE - 1) / PIECE, [&](size_t piece) {
        constexpr size_t AHEAD = 16;
        const size_t end = std::min(keyed.size(), (piece + 1) * PIECE);
        for (size_t i = piece * PIECE; i < end; ++i) {
            if (i + AHEAD < end) __builtin_prefetch(record_of(keyed[i + AHEAD].item));
            const PartitionRecord& r = *record_of(keyed[i].item);
            totals.entries_[i] = {name_of(&r), Totals{.sum = r.sum, .count = r.count, .min = r.min, .max = r.max}};
            totals.known_valid_[i] = reinterpret_cast<uintptr_t>(keyed[i].item) & 1;
        }
    });
    std::vector<void*> taken;
    take_partition_blocks(partitions, taken);
    for (void* block : taken) totals.blocks_.emplace_back(block);
    return totals;
}
