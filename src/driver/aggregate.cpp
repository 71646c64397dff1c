#include "driver/aggregate.h"

#include <algorithm>
#include <cstring>

#include "driver/run.h"
#include "main/input_file.h"

namespace {

// The first row start at or after `offset`: offset itself when it is 0 or
// follows a newline, else the byte after the next newline (or the end).
uint64_t row_start_at_or_after(const MappedInput& input, uint64_t offset) {
    if (offset == 0 || offset >= input.len) return std::min(offset, input.len);
    const auto* from = input.base + offset - 1;
    const auto* newline = static_cast<const unsigned char*>(std::memchr(from, '\n', input.len - (offset - 1)));
    return newline == nullptr ? input.len : static_cast<uint64_t>(newline - input.base) + 1;
}

}  // namespace

AggregateResult aggregate_input(int fd, const AggregateOptions& options) {
    const MappedInput whole = map_input(fd);
    const uint64_t start = row_start_at_or_after(whole, options.range.start);
    const uint64_t end = std::max(start, row_start_at_or_after(whole, options.range.end));
    const MappedInput rows{whole.base + start, end - start};
    AggregateResult result;
    result.totals = merge_records(options.workers == 0 ? run_parallel(rows) : run_parallel(rows, options.workers));
    release_mapping(whole);
    return result;
}
