#include "gen/writer.h"

#include <algorithm>
#include <memory>

#include "driver/report.h"

namespace {

// Writes go to the kernel in pieces of this size: on this project's Linux
// machines (kernel 6.18, ext4) the page cache allocates large folios for
// large, page-aligned writes, which cost it 3 to 4 times the system time per
// byte of pieces of 250,000 bytes, small and never a whole number of pages
// (6 GB written: 1.5-1.7 s of system time against 6-7 s in 256 KiB pieces
// and 7-10 s in 3.5 MB ones). Elsewhere the piece size hardly matters.
constexpr size_t WRITE_PIECE = 250'000;

int write_in_pieces(int fd, const char* data, size_t size) {
    for (size_t done = 0; done < size; done += WRITE_PIECE) {
        if (const int err = write_all(fd, data + done, std::min(WRITE_PIECE, size - done)); err != 0) return err;
    }
    return 0;
}

}  // namespace

ParallelWriter::ParallelWriter(const RowMaker& maker, uint64_t rows, uint64_t seed, unsigned threads, int fd,
                               std::function<void()> on_finished)
    : maker_(maker),
      rows_(rows),
      blocks_((rows + ROWS_PER_BLOCK - 1) / ROWS_PER_BLOCK),
      seed_(seed),
      fd_(fd),
      on_finished_(std::move(on_finished)),
      // No more workers than blocks, and at least one to report the end.
      running_(static_cast<unsigned>(std::clamp<uint64_t>(blocks_, 1, threads))) {
    const unsigned workers = running_.load();
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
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
    // Sized for the longest rows; left uninitialised, so that only the pages
    // that rows reach are ever touched.
    const auto buffer = std::make_unique_for_overwrite<char[]>(ROWS_PER_BLOCK * maker_.max_row_bytes() + ROW_SLACK);
    // Every block a worker takes, it also passes on the turn for, written or
    // not: the blocks taken are always 0 to some k, so a worker waiting for
    // its turn never waits for a block that nobody has.
    while (!stop_.load()) {
        const uint64_t block = next_block_.fetch_add(1);
        if (block >= blocks_) break;
        const uint64_t rows = std::min(ROWS_PER_BLOCK, rows_ - block * ROWS_PER_BLOCK);
        RandomStream random = block_stream(seed_, block);
        const size_t bytes = maker_.generate_rows(random, rows, buffer.get());
        for (uint64_t turn = turn_.load(); turn != block; turn = turn_.load()) turn_.wait(turn);
        if (!stop_.load()) {
            if (const int err = write_in_pieces(fd_, buffer.get(), bytes); err != 0) {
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
