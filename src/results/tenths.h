// The text of a temperature in tenths: the report's values, and the rows the
// generator writes, in one format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The value text of a whole number of tenths: "-" when negative, the integer
// part, ".", one digit; e.g. -5 gives "-0.5", 0 gives "0.0". Exact for every
// value of magnitude below 2^52; beyond, the text of the double nearest to
// tenths / 10, rounded to one digit (the report's rounded means are doubles).
void append_tenths(std::string& out, int64_t tenths);

// The same, exact for every 64-bit value: for sums of tenths.
void append_exact_tenths(std::string& out, int64_t tenths);

// The same, written at `at`, which has room for TENTHS_TEXT_BYTES bytes
// (all of which the writing may use); where the text ends. For text made of
// many values, appended to a string at once.
constexpr size_t TENTHS_TEXT_BYTES = 32;
char* put_tenths(char* at, int64_t tenths);
char* put_exact_tenths(char* at, int64_t tenths);
