// The whole aggregation on arbitrary bytes: fast path, tail pass, merge and
// report, over an input that ends at an inaccessible page. Whatever the
// bytes, a run must end, read nothing outside the input, and give one report
// line.
#include <cstdint>

#include "driver/report.h"
#include "driver/run.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const GuardedInput guarded(data, size);
    const unsigned workers = fuzz_worker_count(size);
    const RecordLists lists = run_parallel(guarded.input(), workers);
    check(lists.size() == workers + (size != 0 ? 1 : 0), "one list per worker, then the tail's");
    for (const auto& list : lists) {
        for (const StationRecord& r : list) {
            check(r.count >= 1 && r.min <= r.max, "every record has a reading and min <= max");
        }
    }
    check_report_form(format_report(merge_records(lists)));
    return 0;
}
