// The byte-at-a-time path: one row at a time, every byte looked at, against
// the row form that the program accepts. The program uses it to find the
// first malformed row of a chunk that the fast path's check refused; the
// tests use it as the plain reading that every fast path must agree with.
//
// The accepted rows: a name (any bytes but ';' and newline, possibly none),
// ';', a temperature in one of the forms d.d, dd.d, -d.d, -dd.d (d a digit
// 0-9), then a newline, or a carriage return and a newline. The end of the
// input ends the last row as a newline would. A row has at most
// MAX_ROW_BYTES bytes before its newline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

// The most bytes a row may have before its newline: 2 MiB. Station names in
// real files are some tens of bytes, a few hundred at the very most; a row of
// 2 MiB is thousands of times longer than any real one, while the rows of a
// file of NUL bytes or of a binary have no end. A longer row is malformed, so
// no input makes the memory that holds a row grow without bound. It is also
// the size of the chunks the input is scanned in, which lets the input stage
// check the bound once per chunk instead of once per row
// (input/file_chunks.cpp).
constexpr uint64_t MAX_ROW_BYTES = uint64_t{2} << 20;

// What is wrong, for the message: "no ';' before the line end"; a fault of
// one byte names it: "',' (0x2C) has no place in a temperature", "a space
// after the temperature", and a byte outside printable ASCII as '\xHH'.
std::string fault_reason(RowFault fault, uint8_t byte = 0);

// What the user can do about it, or empty: "convert its line ends ...".
std::string_view fault_hint(RowFault fault);

struct ParsedRow {
    RowFault fault;
    uint64_t name_len;  // the name is the name_len bytes at the row's start
    int32_t tenths;     // the temperature, when fault is none
    uint64_t next;      // the next row's first byte (end: no more rows)
    uint8_t byte = 0;   // the byte at fault, for stray_byte and after_temperature
};

// Parses the row at `pos` (< end) of bytes[0, end). Reads nothing at or
// after `end`. A malformed row's next is past its newline, or `end`.
ParsedRow parse_row(const unsigned char* bytes, uint64_t pos, uint64_t end);

// The first malformed row among the rows from `pos` to `end`: its offset and
// the number of well-formed rows before it; fault none when there is none.
struct FirstFault {
    RowFault fault = RowFault::none;
    uint64_t offset = 0;
    uint64_t rows_before = 0;
    uint8_t byte = 0;  // as ParsedRow's
};
FirstFault find_first_fault(const unsigned char* bytes, uint64_t pos, uint64_t end);
