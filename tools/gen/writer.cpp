#include "gen/writer.h"

#include <algorithm>

#include "gen/output_file.h"

ParallelWriter::ParallelWriter(const RowMaker& maker, uint64_t rows, uint64_t seed, unsigned threads, int fd,
                               std::function<void()> on_finished)
    : maker_(maker),
      rows_(rows),
      blocks_((rows + ROWS_PER_BLOCK - 1) / ROWS_PER_BLOCK),
      seed_(seed),
      fd_(fd),
      on_finished_(std::move(on_finished)),
      running_(threads) {
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

ParallelWriter::~ParallelWriter() {
    stop();
    join();
}

void ParallelWriter::join() {
    for (std::thread& t : workers_) {
        if (t.joinable()) t.join();
    }
}

void ParallelWriter::work() {
    std::vector<char> buffer(ROWS_PER_BLOCK * maker_.max_row_bytes() + ROW_SLACK);
    // Every block a worker takes, it also passes on the turn for, written or
    // not: the blocks taken are always 0 to some k, so a worker waiting for
    // its turn never waits for a block that nobody has.
    while (!stop_.load()) {
        const uint64_t block = next_block_.fetch_add(1);
        if (block >= blocks_) break;
        const uint64_t rows = std::min(ROWS_PER_BLOCK, rows_ - block * ROWS_PER_BLOCK);
        RandomStream random = block_stream(seed_, block);
        const size_t bytes = maker_.generate_rows(random, rows, buffer.data());
        for (uint64_t turn = turn_.load(); turn != block; turn = turn_.load()) turn_.wait(turn);
        if (!stop_.load()) {
            if (const int err = write_all(fd_, buffer.data(), bytes); err != 0) {
                error_.store(err);
                stop_.store(true);
            } else {
                rows_written_.fetch_add(rows, std::memory_order_relaxed);
                bytes_written_.fetch_add(bytes, std::memory_order_relaxed);
            }
        }
        turn_.store(block + 1);
        turn_.notify_all();
    }
    if (running_.fetch_sub(1) == 1 && on_finished_) on_finished_();
}
