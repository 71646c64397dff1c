// Writing the rows of a file with several threads, in order. Each worker takes
// the next block index, makes that block's rows in its own buffer, waits until
// every earlier block is written, and writes its own, in WRITE_PIECE pieces:
// one thread writes while the others make rows, and the file is the same
// whatever their number.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "programs/veltrano-gen/huge_array.h"
#include "programs/veltrano-gen/rows.h"

// Every write to the file is a piece of this size at an offset that is a
// multiple of it, but the file's last. Linux (6.18 on ext4 here) caches the
// bytes of a write in folios no larger than the write and than its offset's
// alignment allow: written in these pieces, a file sits in 2 MiB folios,
// which a mapping reads many times as fast as the small folios that pieces
// of 250,000 bytes left (1e8 rows, 1.4 GB, counted through a mapping right
// after writing: 0.15-0.3 s against 1.5-1.9 s on this project's 2-vCPU VM).
// That VM hands free 2 MiB blocks back to its host after a few seconds, and
// filling such a block again costs: 1.6-2.5 s of system time for that file
// against 0.25 s when the memory was freed just before.
constexpr size_t WRITE_PIECE = size_t{2} << 20;

// Cuts bytes that come in parts of any size into writes of whole
// WRITE_PIECE pieces, counting offsets from the first byte: what a part
// leaves short of a piece is kept until the next parts complete it.
class PieceWriter {
public:
    // Writes the bytes of `count` buffers in order, all of them; returns 0 or
    // the error number of the write that failed.
    using Sink = std::function<int(iovec* pieces, int count)>;

    explicit PieceWriter(Sink sink);

    // Writes the whole pieces that `data` completes, and keeps the rest.
    // Returns 0 or the error number.
    int append(const char* data, size_t size);
    // Writes what is kept, the last and shorter piece. Returns 0 or the
    // error number.
    int finish();

private:
    Sink sink_;
    HugeArray<char> carry_;  // the start of a piece, WRITE_PIECE bytes
    size_t carried_ = 0;              // less than WRITE_PIECE
};

class ParallelWriter {
public:
    // Starts `threads` workers writing `rows` rows for `seed` to `fd`, a new
    // file (its pieces are aligned from offset 0), a device or a pipe.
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
    const std::function<void()> on_finished_;
    PieceWriter pieces_;  // used by the worker whose turn it is
    std::atomic<uint64_t> next_block_{0};  // the next block a worker takes
    std::atomic<uint64_t> turn_{0};        // the block whose turn it is to be written
    std::atomic<uint64_t> rows_written_{0};
    std::atomic<uint64_t> bytes_written_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> error_{0};
    std::atomic<unsigned> running_;
    std::vector<std::thread> workers_;
};
