/*
 * Produces the text of rows from tables built once. The constructor packs each station into an
 * 8-byte entry and renders every possible temperature in advance, so that a row is two table
 * lookups and a few fixed-size copies. generate_rows then picks one of two loops by the size of
 * the station data: a plain one, or one that prefetches for rows to come. Both use the same draw
 * for the same row and leave the caller's stream at the same point, so the choice never shows in
 * the output.
 */
#include "programs/veltrano-gen/rows.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "results/tenths.h"

RowMaker::RowMaker(StationSet stations) : stations_(std::move(stations)) {
    if (stations_.size() == 0) throw std::invalid_argument("no stations");
    // The last name is also copied in whole pieces, so the padding keeps those reads inside the
    // buffer.
    stations_.pad_names(2 * NAME_PIECE);
    entries_ = HugeArray<StationEntry>(stations_.size());
    size_t longest = 0;
    for (size_t i = 0; i < stations_.size(); ++i) {
        const std::string_view name = stations_.name(i);
        entries_[i] = StationEntry{static_cast<uint32_t>(name.data() - stations_.names().data()),
                                   static_cast<uint8_t>(name.size()), static_cast<int16_t>(stations_.mean_tenths(i))};
        longest = std::max(longest, name.size());
    }
    for (int32_t t = MIN_TENTHS; t <= MAX_TENTHS; ++t) {
        // The row's field is written as veltrano prints a value: -5 is "-0.5",
        // 0 is "0.0", never "-0.0".
        std::string field = ";";
        append_tenths(field, t);
        field += '\n';
        TemperatureText& text = temperatures_[static_cast<size_t>(t - MIN_TENTHS)];
        // The longest field, ";-99.9\n", fills the 7 bytes exactly, with no terminator; `length`
        // marks the end.
        field.copy(text.text, sizeof text.text);
        text.length = static_cast<uint8_t>(field.size());
    }
    max_row_bytes_ = longest + sizeof ";-99.9\n" - 1;
    ahead_ = entries_.size() * sizeof(StationEntry) + stations_.names().size() > CACHED_BYTES;
}

size_t RowMaker::generate_rows(RandomStream& random, uint64_t rows, char* out) const {
    return ahead_ ? generate<true>(random, rows, out) : generate<false>(random, rows, out);
}

template <bool Ahead>
size_t RowMaker::generate(RandomStream& random, uint64_t rows, char* out) const {
    const char* const names = stations_.names().data();
    const auto count = static_cast<uint32_t>(entries_.size());
    const auto entry_of = [&](uint64_t bits) -> const StationEntry& {
        return entries_[below(static_cast<uint32_t>(bits >> 32), count)];
    };
    // The draws of the next LOOKAHEAD rows, row i's at i % LOOKAHEAD.
    std::array<uint64_t, LOOKAHEAD> ahead{};
    // Drawing ahead uses a copy, since it runs LOOKAHEAD draws beyond the last row.
    RandomStream further = random;
    if constexpr (Ahead) {
        for (uint64_t& bits : ahead) {
            bits = further.next();
            __builtin_prefetch(&entry_of(bits));
        }
    }
    char* p = out;
    for (uint64_t i = 0; i < rows; ++i) {
        // One draw per row: the high half picks the station, the low half the
        // temperature offset.
        uint64_t bits;
        if constexpr (Ahead) {
            // At row 0, slot 0 gives its draw and takes row 16's, while slot 8 still holds row
            // 8's, whose name is fetched next.
            uint64_t& slot = ahead[i % LOOKAHEAD];
            bits = slot;
            slot = further.next();
            __builtin_prefetch(&entry_of(slot));
            const StationEntry& half_way = entry_of(ahead[(i + LOOKAHEAD / 2) % LOOKAHEAD]);
            __builtin_prefetch(names + half_way.offset);
            __builtin_prefetch(names + half_way.offset + half_way.length - 1);
        } else {
            bits = random.next();
        }
        // A copy: the bytes written below might otherwise be the entry.
        const StationEntry s = entry_of(bits);
        const char* name = names + s.offset;
        std::memcpy(p, name, NAME_PIECE);
        if (s.length > NAME_PIECE) std::memcpy(p + NAME_PIECE, name + NAME_PIECE, NAME_PIECE);
        p += s.length;
        const int32_t offset = normal_.offset(static_cast<uint32_t>(bits));
        // Clamping also keeps the index in the table: 990 + 20 becomes 999, entry 1998.
        const int32_t t = std::clamp(s.mean_tenths + offset, MIN_TENTHS, MAX_TENTHS);
        const TemperatureText& text = temperatures_[static_cast<size_t>(t - MIN_TENTHS)];
        std::memcpy(p, &text, sizeof text);
        p += text.length;
    }
    // Moves the caller's stream by one draw per row, as the plain loop does.
    if constexpr (Ahead) random.skip(rows);
    return static_cast<size_t>(p - out);
}
