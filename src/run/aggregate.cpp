#include "run/aggregate.h"

#include "run/run.h"

namespace {

Failure failure_of(InputFailure::Kind kind) {
    switch (kind) {
        case InputFailure::Kind::open: return Failure::open;
        case InputFailure::Kind::read: return Failure::read;
        case InputFailure::Kind::compressed: return Failure::compressed;
        case InputFailure::Kind::range_past_end: return Failure::range_past_end;
        case InputFailure::Kind::size_changed: return Failure::size_changed;
        case InputFailure::Kind::cancelled: return Failure::cancelled;
    }
    return Failure::open;
}

}  // namespace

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
        result.failure = Failure::cancelled;
        return result;
    }
    if (run.workers.started == 0) {
        result.failure = Failure::no_threads;
        result.error = run.workers.start_error;
        return result;
    }
    // The failure at the earliest place; at the same place, the input's own
    // (it was met before any of its chunks was read).
    const std::optional<FirstEvent> first = first_event(run.ledgers);
    if (run.failure && (!first || run.failure->place <= first->event.place)) {
        const InputFailure& f = *run.failure;
        result.failure = failure_of(f.kind);
        result.input = input_of(f.place);
        result.error = f.error;
        result.compressed_format = std::string(f.format);
        return result;
    }
    if (first) {
        const ChunkEvent& e = first->event;
        result.input = input_of(e.place);
        result.error = e.error;
        switch (e.kind) {
            case EventKind::read_failed: result.failure = Failure::read; break;
            case EventKind::truncated: result.failure = Failure::truncated; break;
            case EventKind::malformed: {
                result.failure = Failure::malformed;
                const uint64_t index = first->rows_before + e.rows_before;
                const uint64_t line = index + 1 + run.header_lines[result.input];
                result.malformed = MalformedRow{options.range.start == 0 ? line : 0,
                                                e.offset,
                                                index,
                                                fault_reason(e.fault, e.byte),
                                                std::string(fault_hint(e.fault)),
                                                e.text,
                                                line == 1 && options.range.start == 0 && !options.skip_header &&
                                                    e.fault != RowFault::too_long && e.looks_like_header};
                break;
            }
        }
        return result;
    }
    result.totals = partition_totals(*run.partitions, run.workers.started);
    // The workers add rows and their tables without a check: a sum is exact
    // when its count is within the bound (its every partial sum was too).
    if (too_many_rows(result.totals)) {
        result.totals = TotalsMap();
        result.failure = Failure::too_many_rows;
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
