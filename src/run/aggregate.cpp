#include "run/aggregate.h"

#include "run/run.h"

AggregateResult aggregate_inputs(const std::vector<InputSpec>& inputs, const AggregateOptions& options) {
    RunOptions run_options;
    run_options.workers = options.workers;
    run_options.source = SourceOptions{options.mode,           options.range,
                                       options.expected_size,  options.cancel,
                                       options.map,            options.skip_header};
    run_options.key = options.key;
    RunOutput run = run_inputs(inputs, run_options);

    AggregateResult result;
    if (options.cancel != nullptr && options.cancel->load()) {
        result.error = error_at(ErrorKind::cancelled);
        return result;
    }
    if (run.workers.started == 0) {
        result.error = error_at(ErrorKind::no_threads, 0, run.workers.start_error);
        return result;
    }
    // The failure at the earliest place; at the same place, the input's own
    // (it was met before any of its chunks was read).
    std::optional<FirstEvent> first = first_event(run.ledgers);
    if (run.failure && (!first || run.failure->place <= first->event.place)) {
        result.error = std::move(run.failure);
        return result;
    }
    if (first) {
        Error& e = first->event;
        if (e.kind == ErrorKind::malformed) {
            // What the chunk knew, completed with the rows of the chunks
            // before it.
            e.row_index += first->rows_before;
            e.offset += part_start(run.part_starts, e.place);
            const uint64_t line = e.row_index + 1 + run.header_lines[e.input()];
            const bool from_the_start = options.range.start == 0;
            e.line = from_the_start ? line : 0;
            e.header_like = e.header_like && line == 1 && from_the_start && !options.skip_header &&
                            e.fault != RowFault::too_long;
        }
        result.error = std::move(e);
        return result;
    }
    result.totals = partition_totals(*run.partitions, run.workers.started);
    // The workers add rows and their tables without a check: a sum is exact
    // when its count is within the bound (its every partial sum was too).
    if (too_many_rows(result.totals)) {
        result.totals = TotalsMap();
        result.error = error_at(ErrorKind::too_many_rows);
        return result;
    }
    result.rows = rows_scanned(run.ledgers);
    return result;
}

AggregateResult aggregate_path(const std::string& path, const AggregateOptions& options) {
    return aggregate_inputs({InputSpec::file(path)}, options);
}

AggregateResult aggregate_descriptor(int fd, const AggregateOptions& options) {
    return aggregate_inputs({InputSpec::descriptor(fd)}, options);
}

AggregateResult aggregate_memory(const unsigned char* data, uint64_t size, const AggregateOptions& options) {
    return aggregate_inputs({InputSpec::memory(data, size)}, options);
}
