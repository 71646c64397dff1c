// The fast path's check of a chunk's rows against the accepted row form,
// before they are scanned: the whole chunk at once, 64 bytes a step, with no
// branch on the bytes. A chunk that fails is not scanned; the byte-at-a-time
// path (row_parser.h) then finds its first malformed row.
#pragma once

#include <cstdint>

struct RowsCheck {
    bool well_formed;
    bool carriage_returns;  // some row ends with a carriage return and a newline
    uint64_t rows;          // the newlines of the rows, that is the rows when well formed
};

// Checks the rows from offset s up to and including the newline at offset e,
// as parse_row would: each a name, ';', a temperature d.d, dd.d, -d.d or
// -dd.d, and a newline or a carriage return and a newline. Reads nothing
// outside [s, e].
RowsCheck check_rows(const unsigned char* base, uint64_t s, uint64_t e);
