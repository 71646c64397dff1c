// What the fuzz targets share: the check that turns a wrong result into a
// crash libFuzzer records, and how many workers a run has.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support.h"  // tests/: GuardedInput, row texts, totals comparison

// A failed expectation: say which, and abort so that libFuzzer keeps the
// input as a crash.
inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// The report is one line: "{", the entries, "}" and a newline (names may hold
// any bytes, so nothing is said about the middle).
inline void check_report_form(const std::string& report) {
    check(report.size() >= 3 && report.front() == '{' && report.compare(report.size() - 2, 2, "}\n") == 0,
          "the report is {...} and a newline");
}

// The number of workers for one run: 1, 2 or 3 by the input's size, so that
// each input always runs the same way. An input shorter than a chunk is
// scanned by one worker whatever their number (the others claim nothing), so
// running every count on every input would only multiply the cost of a run,
// which is mostly that of the workers' 8 MiB tables.
inline unsigned fuzz_worker_count(size_t size) { return 1 + static_cast<unsigned>(size % 3); }
