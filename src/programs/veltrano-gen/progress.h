// The progress line shown on a terminal while the file is written.
#pragma once

#include <cstdint>
#include <string>

// "1,234,567" for 1234567.
std::string group_thousands(uint64_t n);

// e.g. " 42%  420,000,000 of 1,000,000,000 rows  35.1 M rows/s  0:17 left",
// from the rows written so far after `seconds`. The rate is the average since
// the start, which steadies the time left.
std::string progress_text(uint64_t done, uint64_t total, double seconds);

// e.g. "1,000,000,000 rows (13.79 GB) in 21.4 s (46.7 M rows/s)".
std::string summary_text(uint64_t rows, uint64_t bytes, double seconds);
