// The text of a temperature in tenths: the report's values, and the rows the
// generator writes, in one format.
#pragma once

#include <cstdint>
#include <string>

// The value text of a whole number of tenths: "-" when negative, the integer
// part, ".", one digit; e.g. -5 gives "-0.5", 0 gives "0.0".
void append_tenths(std::string& out, int64_t tenths);
