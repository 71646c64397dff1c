#include "platform/workers.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/fatal.h"
#include "platform/os_error.h"

namespace {

struct WorkerContext {
    const std::function<void(unsigned)>* body;
    unsigned index;
    // What the worker threw, for the coordinator to throw again after the
    // joins.
    std::exception_ptr failure;
};

void* worker_main(void* arg) {
    ready_to_throw();
    auto* context = static_cast<WorkerContext*>(arg);
    try {
        (*context->body)(context->index);
    } catch (...) {
        context->failure = std::current_exception();
    }
    return nullptr;
}

}  // namespace

void ready_to_throw() {
    // Kept, though its value is not used: the call is pure, and would go.
    [[maybe_unused]] volatile int pending = std::uncaught_exceptions();
}

WorkersRun run_workers(unsigned count, const std::function<void(unsigned)>& body,
                       const std::function<void(unsigned started)>& on_main, const std::function<void()>& stop) {
    // Allocated before any thread starts, so that nothing the threads use
    // moves, and no allocation fails between two starts.
    std::vector<WorkerContext> contexts(count);
    std::vector<pthread_t> handles(count);
    WorkersRun run;
    pthread_attr_t attr;
    const bool sized = pthread_attr_init(&attr) == 0;
    if (sized) pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES);
    for (unsigned i = 0; i < count; ++i) {
        contexts[i] = WorkerContext{&body, i, {}};
        if (const int rc = pthread_create(&handles[i], sized ? &attr : nullptr, worker_main, &contexts[i]); rc != 0) {
            run.start_error = rc;
            break;
        }
        ++run.started;
    }
    if (sized) pthread_attr_destroy(&attr);

    std::exception_ptr main_failure;
    if (run.started > 0) {
        try {
            on_main(run.started);
        } catch (...) {
            main_failure = std::current_exception();
            stop();
        }
    }
    for (unsigned i = 0; i < run.started; ++i) {
        // Not thrown: the worker may still run on what unwinding would free.
        if (const int rc = pthread_join(handles[i], nullptr); rc != 0) {
            abort_internal_error("failed to join a worker thread: " + os_error_text(rc));
        }
    }
    if (main_failure) std::rethrow_exception(main_failure);
    for (unsigned i = 0; i < run.started; ++i) {
        if (contexts[i].failure) std::rethrow_exception(contexts[i].failure);
    }
    return run;
}

void share_tasks(unsigned threads, size_t tasks, const std::function<void(size_t)>& task) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    const auto take = [&] {
        for (size_t k; !failed.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < tasks;) {
            try {
                task(k);
            } catch (...) {
                failed = true;
                throw;
            }
        }
    };
    if (threads > 1 && tasks > 1) {
        const unsigned helpers = static_cast<unsigned>(std::min<size_t>(threads, tasks)) - 1;
        run_workers(helpers, [&](unsigned) { take(); }, [&](unsigned) { take(); }, [] {});
    }
    take();  // all of them, when no helper started
}
