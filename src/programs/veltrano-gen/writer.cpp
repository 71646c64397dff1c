#include "programs/veltrano-gen/writer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/output.h"
#include "programs/fatal_exit.h"

PieceWriter::PieceWriter(Sink sink)
    : sink_(std::move(sink)), carry_(WRITE_PIECE) {}

int PieceWriter::append(const char* data, size_t size) {
    if (carried_ + size < WRITE_PIECE) {
        std::memcpy(carry_.data() + carried_, data, size);
        carried_ += size;
        return 0;
    }
    if (carried_ > 0) {
        // The kept start and the head of `data`, as one piece.
        const size_t head = WRITE_PIECE - carried_;
        iovec piece[2] = {{carry_.data(), carried_}, {const_cast<char*>(data), head}};
        if (const int err = sink_(piece, 2); err != 0) return err;
        carried_ = 0;
        data += head;
        size -= head;
    }
    for (; size >= WRITE_PIECE; data += WRITE_PIECE, size -= WRITE_PIECE) {
        iovec piece{const_cast<char*>(data), WRITE_PIECE};
        if (const int err = sink_(&piece, 1); err != 0) return err;
    }
    std::memcpy(carry_.data(), data, size);
    carried_ = size;
    return 0;
}

int PieceWriter::finish() {
    if (carried_ == 0) return 0;
    iovec piece{carry_.data(), std::exchange(carried_, 0)};
    return sink_(&piece, 1);
}

ParallelWriter::ParallelWriter(const RowMaker& maker, uint64_t rows, uint64_t seed, unsigned threads, int fd,
                               std::function<void()> on_finished)
    : maker_(maker),
      rows_(rows),
      blocks_((rows + ROWS_PER_BLOCK - 1) / ROWS_PER_BLOCK),
      seed_(seed),
      on_finished_(std::move(on_finished)),
      pieces_([fd](iovec* pieces, int count) { return write_all(fd, pieces, count); }),
      // No more workers than blocks, and at least one to report the end.
      running_(static_cast<unsigned>(std::clamp<uint64_t>(blocks_, 1, threads))) {
    const unsigned workers = running_.load();
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { ending_on_fatal([this] { work(); }); });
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
    const HugeArray<char> buffer(ROWS_PER_BLOCK * maker_.max_row_bytes() + ROW_SLACK);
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
            int err = pieces_.append(buffer.data(), bytes);
            if (err == 0 && block + 1 == blocks_) err = pieces_.finish();
            if (err != 0) {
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
