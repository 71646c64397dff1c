#include "driver/aggregate.h"

#include <sys/stat.h>

#include <cerrno>

#include "driver/on_exit.h"
#include "platform/fatal.h"
#include "platform/os_error.h"
#include "platform/input_file.h"

namespace {

// Whether a regular file that may be mapped stays mapped: when forced, or
// when it reads as fast as memory that way.
bool keep_mapping(const MappedInput& mapping, const AggregateOptions& options) {
    return options.mode == ReadMode::mapped || mapping_reads_fast(mapping);
}

}  // namespace

AggregateResult aggregate_input(int fd, const AggregateOptions& options) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        FATAL_ERROR("mmap: " + os_error_description(errno));
    }
    const unsigned workers = options.workers == 0 ? worker_count() : options.workers;
    const bool stream = options.mode == ReadMode::stream ||
                        (options.mode == ReadMode::automatic &&
                         (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode)));
    const bool may_map = options.mode == ReadMode::mapped ||
                         (options.mode == ReadMode::automatic && !options.truncation_message.empty());
    RunLists run;
    if (stream) {
        run = run_stream(fd, options.range, workers);
    } else if (S_ISREG(st.st_mode) && !may_map) {
        run = run_file(fd, static_cast<uint64_t>(st.st_size), nullptr, options.range, workers);
    } else {
        // Mapped: a regular file that may be, and anything that is neither a
        // file nor a stream (a directory fails here, as it always has).
        const MappedInput mapping = map_input(fd);
        if (S_ISREG(st.st_mode) && !keep_mapping(mapping, options)) {
            release_mapping(mapping);
            run = run_file(fd, mapping.len, nullptr, options.range, workers);
        } else {
            if (!options.truncation_message.empty()) {
                exit_on_truncated_mapping(mapping, options.truncation_message, options.truncation_status);
            }
            const OnExit unmap([&mapping] { release_mapping(mapping); });
            run = run_file(fd, mapping.len, mapping.base, options.range, workers);
        }
    }
    AggregateResult result;
    result.truncated = run.truncated;
    if (!result.truncated && run.malformed) {
        const MalformedAt& m = *run.malformed;
        result.malformed =
            MalformedRow{m.line, m.offset, std::string(fault_reason(m.fault)), std::string(fault_hint(m.fault)), m.text};
    }
    if (!result.truncated && !result.malformed) result.totals = merge_records(run.lists);
    return result;
}
