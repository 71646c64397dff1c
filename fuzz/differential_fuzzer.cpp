// The fast path against the byte-at-a-time path on well-formed inputs. A fixed
// transform (rows_from) turns the fuzz bytes into rows of the input format;
// the totals of the fast path (1 to 3 workers, every way of reading, every
// scanner that the processor runs) must equal those of the byte-at-a-time
// parser run over the whole input, which ends at an inaccessible page.
#include <cstdint>
#include <string>

#include "results/report.h"
#include "fuzz_support.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string rows = rows_from(data, size);
    const GuardedInput guarded(rows);
    const Reading expected = byte_at_a_time(guarded.input());
    check(expected.fault == RowFault::none, "the transform makes well-formed rows");
    check_report_form(report_text(expected.totals));
    const unsigned workers = fuzz_worker_count(size);
    for_each_scan_kernel([&](const char*) {
        for (Way mode : READ_MODES) {
            check(same_outcome(aggregate_bytes(rows, workers, mode), expected),
                  "the fast path's totals equal the byte-at-a-time path's, with every scanner");
        }
    });
    return 0;
}
