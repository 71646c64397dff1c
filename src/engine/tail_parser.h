// The byte-by-byte row parser: the rows after the fast-scan boundary, and the
// plain reference path that the fast path is tested against.
#pragma once

#include "engine/input.h"
#include "engine/station_table.h"

// Parses the one row at cursor.pos into the table and leaves cursor.pos at
// the start of the next row. Accepted form: a name (any bytes but ";"), ";",
// an optional "-", zero or more digits, ".", one digit, and one line
// terminator, which the last row may lack.
//
// Reads nothing at or after cursor.end, whatever the bytes: a row without
// ";", or without "." and a digit after it, before cursor.end is skipped, and
// cursor.pos moves to cursor.end.
void parse_row_scalar(RowCursor& cursor, StationTable& table);
