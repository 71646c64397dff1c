// What the stages share about a run: its options as every stage reads them.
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

// Whether a regular file may be mapped. A mapped file that another process
// makes shorter can only be noticed through a signal, which ends the
// process, with the report the program set (platform/input_file.h): so a
// library caller, who must get every failure back, never has its files
// mapped; the program, which ends on the failure anyway, lets a file be
// mapped where that pays.
enum class MapPolicy {
    never,        // read every file (unless ReadMode::mapped forces it)
    when_guarded, // map where it pays and a guard ends the process when the file shrinks
};
