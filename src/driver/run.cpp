#include "driver/run.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>

#include "engine/fatal.h"
#include "engine/tail_parser.h"

uint64_t compute_fast_end(const MappedInput& input) {
    if (input.len <= TAIL_MARGIN) return 0;
    for (uint64_t p = input.len - TAIL_MARGIN; p-- > 0;) {
        if (input.base[p] == '\n') return p + 1;
    }
    return 0;
}

unsigned worker_count() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n <= 0 ? 2 : static_cast<unsigned>(n);
}

std::optional<std::vector<StationRecord>> run_tail_pass(const MappedInput& input, uint64_t fast_end) {
    if (fast_end >= input.len) return std::nullopt;
    StationTable table = create_table();
    RowCursor cursor{input, fast_end, input.len};
    do {
        parse_row_scalar(cursor, table);
    } while (cursor.pos < cursor.end);
    std::vector<StationRecord> records;
    collect_table(table, records);
    release_table(table);
    return records;
}

namespace {

// What one worker thread borrows, and where it leaves its records.
struct WorkerContext {
    const MappedInput* input;
    std::atomic<uint64_t>* chunk_cursor;
    const uint64_t* fast_end;
    std::vector<StationRecord> records;
    // What a worker threw, for the coordinator to throw again after the
    // joins. Only library callers see exceptions (throw_fatal_errors); the
    // program ends at the failure itself.
    std::exception_ptr failure;
};

void* worker_main(void* arg) {
    auto* context = static_cast<WorkerContext*>(arg);
    try {
        context->records = run_worker(*context->input, *context->chunk_cursor, *context->fast_end);
    } catch (...) {
        context->failure = std::current_exception();
    }
    return nullptr;
}

}  // namespace

RecordLists run_parallel(const MappedInput& input, unsigned workers) {
    const uint64_t fast_end = compute_fast_end(input);
    std::atomic<uint64_t> chunk_cursor{0};
    // Contexts are allocated up front so that their addresses stay fixed
    // while the threads run.
    std::vector<WorkerContext> contexts(workers, WorkerContext{&input, &chunk_cursor, &fast_end, {}, {}});
    std::vector<pthread_t> handles;
    handles.reserve(workers);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (const int rc = pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES); rc != 0) {
        FATAL_ERROR("failed to spawn thread: " + os_error_description(rc));
    }
    for (unsigned i = 0; i < workers; ++i) {
        pthread_t handle;
        if (const int rc = pthread_create(&handle, &attr, worker_main, &contexts[i]); rc != 0) {
            FATAL_ERROR("failed to spawn thread: " + os_error_description(rc));
        }
        handles.push_back(handle);
    }
    pthread_attr_destroy(&attr);

    RecordLists lists;
    lists.reserve(size_t{workers} + 1);
    for (unsigned i = 0; i < workers; ++i) {
        if (const int rc = pthread_join(handles[i], nullptr); rc != 0) {
            FATAL_ERROR("failed to join thread: " + os_error_text(rc));
        }
        lists.push_back(std::move(contexts[i].records));
    }
    for (const WorkerContext& context : contexts) {
        if (context.failure) std::rethrow_exception(context.failure);
    }
    if (auto tail = run_tail_pass(input, fast_end)) {
        lists.push_back(std::move(*tail));
    }
    return lists;
}

RecordLists run_parallel(const MappedInput& input) { return run_parallel(input, worker_count()); }
