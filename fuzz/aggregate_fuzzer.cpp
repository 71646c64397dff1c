// The whole aggregation on arbitrary bytes: every way of reading, merge and
// report; and the scanner over the bytes, its allowances ending at an
// inaccessible page. Whatever the bytes, a run must
// end, read nothing outside what it may, and give what the byte-at-a-time
// path gives: the same report, or the same first malformed row.
#include <cstdint>

#include "run/aggregate.h"
#include "results/report.h"
#include "engine/chunk_scanner.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const GuardedInput guarded_whole(data, size);
    const Reading expected = byte_at_a_time(guarded_whole.input());
    const unsigned workers = fuzz_worker_count(size);
    for (Way mode : READ_MODES) {
        const AggregateResult result = aggregate_bytes(bytes, workers, mode);
        check(same_outcome(result, expected), "the outcome is the byte-at-a-time path's");
        for (const auto& [name, t] : result.totals) {
            check(t.count >= 1 && t.min <= t.max, "every station has a reading and min <= max");
        }
        check_report_form(report_text(result.totals));
    }
    // The rows up to the last newline, as one chunk whose allowances end at
    // an inaccessible page.
    const size_t last_newline = bytes.rfind('\n');
    if (last_newline != std::string::npos) {
        check(scans_stay_within_allowances(bytes.substr(0, last_newline + 1)), "both placements read alike");
    }
    return 0;
}
