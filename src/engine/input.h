// The engine's view of the input: a borrowed byte range, and a run of rows in it.
#pragma once

#include <cstdint>

// The read-only bytes of the whole input. Only bytes [0, len) are input, and
// the engine never reads outside them.
struct MappedInput {
    const unsigned char* base = nullptr;
    uint64_t len = 0;
};

// A run of consecutive rows: rows are left while pos < end.
struct RowCursor {
    MappedInput input;
    uint64_t pos = 0;  // offset of the next row's first byte
    uint64_t end = 0;  // offset at which the run stops
};
