// What the driver's parts share about a run.
#pragma once

#include <cstdint>
#include <limits>

// The rows that start at a byte offset in [start, end) of an input. A row
// belongs to the range in which its first byte lies, so ranges that split an
// input between them count every row exactly once. `end` at its largest
// means "to the end of the input".
struct RowRange {
    uint64_t start = 0;
    uint64_t end = std::numeric_limits<uint64_t>::max();

    bool to_the_end() const { return end == std::numeric_limits<uint64_t>::max(); }
};
