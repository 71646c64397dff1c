// Writing the rows of a file with several threads, in order. Each worker takes
// the next block index, makes that block's rows in its own buffer, waits until
// every earlier block is written, and writes its own: one thread writes while
// the others make rows, and the file is the same whatever their number.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "gen/rows.h"

class ParallelWriter {
public:
    // Starts `threads` workers writing `rows` rows for `seed` to `fd`.
    // `on_finished` runs on the last worker to finish, once the writing is
    // over: complete, failed or stopped.
    ParallelWriter(const RowMaker& maker, uint64_t rows, uint64_t seed, unsigned threads, int fd,
                   std::function<void()> on_finished);
    // Stops the workers if they still run, and waits for them.
    ~ParallelWriter();
    ParallelWriter(const ParallelWriter&) = delete;
    ParallelWriter& operator=(const ParallelWriter&) = delete;

    // Asks the workers to end after their current block, unwritten.
    void stop() { stop_.store(true); }
    // Waits for every worker.
    void join();

    uint64_t rows_written() const { return rows_written_.load(std::memory_order_relaxed); }
    uint64_t bytes_written() const { return bytes_written_.load(std::memory_order_relaxed); }
    // 0, or the error number of the write that failed (and stopped the rest).
    int error() const { return error_.load(); }

private:
    void work();

    const RowMaker& maker_;
    const uint64_t rows_;
    const uint64_t blocks_;
    const uint64_t seed_;
    const int fd_;
    const std::function<void()> on_finished_;
    std::atomic<uint64_t> next_block_{0};  // the next block a worker takes
    std::atomic<uint64_t> turn_{0};        // the block whose turn it is to be written
    std::atomic<uint64_t> rows_written_{0};
    std::atomic<uint64_t> bytes_written_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> error_{0};
    std::atomic<unsigned> running_;
    std::vector<std::thread> workers_;
};
