/*
 * Builds text rows by copying prepared pieces, so no number is formatted per row. The constructor
 * lays out the names and the text of every temperature; generate_rows then only looks up and
 * copies. Each copy may run past its piece, and the next one starts at the true end and overwrites
 * the surplus, so rows must be written front to back.
 */
#include "gen/rows.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "driver/tenths.h"

RowMaker::RowMaker(const std::vector<Station>& stations) {
    if (stations.empty()) throw std::invalid_argument("no stations");
    size_t longest = 0;
    for (const Station& s : stations) {
        const size_t length = s.name.size() + 1;
        // Rounded up to whole slots: a 31-byte name makes length 32 and one slot, a 32-byte name
        // makes 33 and takes 64 bytes.
        const size_t slot = (length + NAME_SLOT - 1) / NAME_SLOT * NAME_SLOT;
        stations_.push_back(StationEntry{static_cast<uint32_t>(names_.size()), static_cast<uint16_t>(length),
                                         static_cast<int16_t>(s.mean_tenths)});
        names_.insert(names_.end(), s.name.begin(), s.name.end());
        names_.push_back(';');
        names_.resize(names_.size() + (slot - length), '\0');
        longest = std::max(longest, length);
    }
    for (int32_t t = MIN_TENTHS; t <= MAX_TENTHS; ++t) {
        // The row's field is written as veltrano prints a value: -5 is "-0.5",
        // 0 is "0.0", never "-0.0".
        std::string field;
        append_tenths(field, t);
        field += '\n';
        TemperatureText& text = temperatures_[static_cast<size_t>(t - MIN_TENTHS)];
        field.copy(text.text, sizeof text.text);
        text.length = static_cast<uint8_t>(field.size());
    }
    max_row_bytes_ = longest + sizeof "-99.9\n" - 1;
}

size_t RowMaker::generate_rows(RandomStream& random, uint64_t rows, char* out) const {
    char* p = out;
    const auto count = static_cast<uint32_t>(stations_.size());
    for (uint64_t i = 0; i < rows; ++i) {
        // One draw per row: the high half picks the station, the low half the
        // temperature offset.
        const uint64_t bits = random.next();
        const StationEntry& s = stations_[below(static_cast<uint32_t>(bits >> 32), count)];
        const char* name = names_.data() + s.offset;
        // The padding keeps this fixed-size read inside names_, even for the last station.
        if (s.length <= NAME_SLOT) {
            std::memcpy(p, name, NAME_SLOT);
        } else {
            std::memcpy(p, name, s.length);
        }
        p += s.length;
        const int32_t offset = normal_.offset(static_cast<uint32_t>(bits));
        // Keeps the table index in range: mean 980 plus offset 30 gives 1010, clamped to 999,
        // index 1998, the last entry.
        const int32_t t = std::clamp(s.mean_tenths + offset, MIN_TENTHS, MAX_TENTHS);
        const TemperatureText& text = temperatures_[static_cast<size_t>(t - MIN_TENTHS)];
        std::memcpy(p, &text, sizeof text);
        p += text.length;
    }
    return static_cast<size_t>(p - out);
}
