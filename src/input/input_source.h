// The input source: takes the inputs in turn, each as its plan
// (input/plan.h) says its bytes are got, and hands the workers chunks the
// same way whatever the kind, so that the run's coordination only
// coordinates.
//
// How an input is read:
//  - a regular file with a size: its chunks are claimed by offset by the
//    workers, each reading its own with pread, or mapped where the page
//    cache holds the file in huge folios and the caller lets a shrinking file
//    end the process (a mapping that fails is read instead);
//  - bytes in memory: claimed by offset like a file, scanned where they lie;
//  - anything else (a pipe, a terminal, a socket, a character or block
//    device, a file whose size reads 0, a file of /proc, /sys and their like
//    whose size says nothing of its bytes): read in sequence to its end by
//    the main thread, whose chunks the workers take.
// A compressed input (gzip, zstd, xz, bzip2: input/input_start.h says which
// is one) is read in sequence too, whatever it lies in, its chunks filled by
// its decoder while the workers scan those already made; but with two
// workers or more, a compressed file (or bytes in memory) is decoded by the
// workers in parts (input/input_parts.h) each of which one worker decodes
// and scans: a zstd file of several frames in parts of its frames, and an
// input of one stream followed by other inputs as a whole, so that several
// compressed inputs are decoded side by side. At the start of each input's
// plain bytes a UTF-8 byte-order mark is skipped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "input/chunk_buffer.h"
#include "input/chunks.h"
#include "input/input_parts.h"
#include "input/plan.h"
#include "core/run_options.h"

struct Job;
struct FileJob;
struct PartsJob;

// A chunk of a stream, and the buffer it lies in, which goes with it.
struct StreamChunk {
    Chunk chunk;
    ChunkBuffer buffer;
};

// The most chunks the inputs can give, when all of them are of a size known
// beforehand (regular files and bytes in memory): more workers than that
// would have nothing to do. Empty when any input is a stream.
std::optional<uint64_t> most_chunks(const std::vector<InputSpec>& inputs, const SourceOptions& options);

class InputSource {
public:
    InputSource(const std::vector<InputSpec>& inputs, const SourceOptions& options, EarliestEvent& earliest);
    ~InputSource();
    InputSource(const InputSource&) = delete;
    InputSource& operator=(const InputSource&) = delete;

    // What a worker holds between its calls: the buffer its chunks are read
    // into, the input it claims chunks of, the chunk it scans.
    struct Worker {
        ChunkBuffer buffer;
        FileJob* job = nullptr;                   // the file it claims chunks of
        std::optional<StreamChunk> stream_chunk;  // the stream chunk it scans
        Ledger* ledger = nullptr;  // where failed reads of its claims go
        // Scans a chunk of a part of an input that it decodes itself, into
        // the buffers it keeps for them.
        std::function<void(const Chunk&)> scan;
        std::vector<ChunkBuffer> part_buffers;
    };

    // The main thread: checks every named file exists, then opens the
    // inputs in order, and hands out their chunks, reading streams itself;
    // returns once every input is handed out and every chunk of a file is
    // scanned, or when the run stops. `workers` is how many take chunks.
    void produce(unsigned workers);

    // A worker: the next chunk to scan, after the one it scanned last;
    // false when there is none left.
    bool next_chunk(Worker& worker, Chunk& chunk);
    // A worker is done: what it holds goes back.
    void leave(Worker& worker);

    // Everyone stops at the next wait: a worker failed.
    void stop();

    // The earliest failure produce met, if any: an input that cannot be
    // opened, of another size than expected, shorter than the range, a range
    // of a compressed input, or a stream whose read failed or whose
    // compressed data is damaged; or the run cancelled.
    const std::optional<Error>& failure() const { return failure_; }

    // Per input, 1 when its first line was skipped as a header, else 0: the
    // lines before its first row. Complete once the run has ended.
    const std::vector<uint8_t>& header_lines() const { return header_lines_; }

    // Where the parts of each input decoded in parts start in its plain
    // bytes (see PartStarts). Complete once the run has ended.
    const PartStarts& part_starts() const { return part_starts_; }

private:
    void fail(Error failure);
    std::optional<Error> check_paths();
    void read_in_sequence(StreamPlan& plan, size_t index);
    void hand_out(std::unique_ptr<Job> job);
    // Waits until at most `keep_at_most` jobs are left, and ends the others.
    void close_finished(size_t keep_at_most);
    // The parts the workers decode a compressed input in; none when the
    // main thread reads it in sequence.
    std::vector<InputPart> parts_of(const StreamPlan& plan, size_t index) const;
    // A worker decodes part `k` and scans its chunks.
    void read_part(Worker& worker, PartsJob& job, size_t k);
    // The main thread, once every part is read: the failure of the first
    // part that failed, and where the parts start.
    void end_parts(PartsJob& job);
    // Waits on `changed_` until `ready()`, which runs under the lock; a set
    // cancel flag stops the run first.
    template <typename Ready>
    void wait(std::unique_lock<std::mutex>& lock, Ready ready);
    bool stopping() const;
    void leave_job(Worker& worker);
    void give_back_chunk(Worker& worker);

    const std::vector<InputSpec>& inputs_;
    const SourceOptions options_;
    unsigned workers_ = 1;
    EarliestEvent& earliest_;
    std::optional<Error> failure_;
    std::vector<uint8_t> header_lines_;  // written by produce, or the worker of an input's first part
    PartStarts part_starts_;              // written by produce alone

    std::mutex mutex_;
    std::condition_variable changed_;
    // What the workers take from, in input order: jobs, which jobs_ owns,
    // and the stream chunks themselves.
    std::deque<std::variant<Job*, StreamChunk>> queue_;
    std::vector<std::unique_ptr<Job>> jobs_;  // jobs handed out and not yet closed
    std::vector<ChunkBuffer> free_buffers_;          // for streams
    size_t buffers_made_ = 0;
    bool finished_ = false;
    std::atomic<bool> stopped_{false};
};
