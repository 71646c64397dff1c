// Worker threads: started together, joined together, and never left running
// behind a failure.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>

// Stack of each worker thread: the row loop needs little, and 2 MiB leaves
// room for the library calls of the rare slow paths with a wide margin.
constexpr size_t WORKER_STACK_BYTES = 0x200000;

struct WorkersRun {
    unsigned started = 0;  // workers that ran
    int start_error = 0;   // why the first one that could not start did not; 0 when all did
};

// Starts up to `count` threads, each running `body(i)` for its index i, and
// goes on with those that started when one cannot be: the system's limit on
// threads or memory decides how many run, not whether the run does. Then runs
// `on_main(started)` on the calling thread, unless none started, and joins
// every worker before it returns or throws: nothing a worker uses is freed
// while it runs. When `on_main` throws, `stop()` runs first (it must make the
// workers end). The first exception, of `on_main` or else of the workers in
// index order, is thrown after the joins.
WorkersRun run_workers(unsigned count, const std::function<void(unsigned)>& body,
                       const std::function<void(unsigned started)>& on_main, const std::function<void()>& stop);

// Has the calling thread's exception state made now, at its start, while
// memory is still there: where the C++ runtime was loaded at run time (the
// Python module), that state is thread-local data the system allocates at
// its first use, and a throw of a failed allocation whose state cannot be
// allocated ends the process. Every thread that runs the library calls it
// first.
void ready_to_throw();

// Runs task(k) once for each k from 0 to tasks - 1, on up to `threads`
// threads, the calling one among them, each taking the next task as it
// finishes one: work that a run shares out once its workers are done.
// Threads that cannot start leave their tasks to the others. The first
// exception of a task is thrown once all have ended.
void share_tasks(unsigned threads, size_t tasks, const std::function<void(size_t)>& task);
