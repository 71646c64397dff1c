#include "input/input_source.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <variant>
#include <vector>

#include "input/file_chunks.h"
#include "core/on_exit.h"
#include "input/stream_chunks.h"
#include "engine/chunk_scanner.h"
#include "platform/descriptors.h"
#include "platform/input_file.h"

// A file (or bytes in memory) whose chunks any worker claims by offset.
struct FileJob {
    size_t index = 0;
    RandomAccessInput input;
    RowRange range;  // within [0, input.size]
    uint64_t span = 0;
    std::atomic<uint64_t> cursor{0};
    int active = 0;          // workers claiming from it; under the source's mutex
    bool exhausted = false;  // no claim is left; under the source's mutex
    HeldInput held;          // what its plan holds, released when the job goes

    FileJob(size_t i, OffsetPlan plan)
        : index(i),
          input(plan.input),
          range(plan.range),
          span(plan.range.end - plan.range.start),
          held(std::move(plan.held)) {}
};

namespace {

// Files open at once, at most: the one the workers claim from and the next
// ones, so that the workers move on from a file's last chunks without
// waiting, while a run over thousands of files holds few descriptors.
constexpr size_t FILES_OPEN_AT_MOST = 32;
// Descriptors the run opens besides its inputs: one, for the look at
// whether a file's mapping pays (platform/input_file.cpp).
constexpr size_t DESCRIPTORS_BESIDES = 1;

// How many files the run holds open at once: no more than the descriptors
// the process has left allow, so that whether an open runs out of them
// never depends on the number of workers; at least one, whose open then
// fails only where no file could be opened at all.
size_t files_open_at_most(unsigned workers) {
    const size_t wanted = std::min<size_t>(size_t{workers} + 2, FILES_OPEN_AT_MOST);
    const size_t left = free_descriptors(FILES_OPEN_AT_MOST + DESCRIPTORS_BESIDES);
    return std::clamp<size_t>(std::min(wanted, left - std::min(left, DESCRIPTORS_BESIDES)), 1, wanted);
}

}  // namespace

std::optional<uint64_t> most_chunks(const std::vector<InputSpec>& inputs, const SourceOptions& options) {
    uint64_t chunks = 0;
    for (const InputSpec& spec : inputs) {
        uint64_t size = spec.size;
        if (spec.kind != InputSpec::Kind::memory) {
            const InputStatus status =
                spec.kind == InputSpec::Kind::path ? path_status(spec.path) : descriptor_status(spec.fd);
            if (status.error != 0 || !read_by_offset(spec, status, options.mode)) return std::nullopt;
            size = status.size;
        }
        const uint64_t end = std::min(size, options.range.end);
        const uint64_t span = end - std::min(options.range.start, end);
        chunks += (span + CHUNK_BYTES - 1) / CHUNK_BYTES;
    }
    return chunks;
}

InputSource::InputSource(const std::vector<InputSpec>& inputs, const SourceOptions& options, EarliestEvent& earliest)
    : inputs_(inputs), options_(options), earliest_(earliest), header_lines_(inputs.size(), 0) {}

InputSource::~InputSource() {
    for (auto& entry : queue_) {
        if (auto* left = std::get_if<StreamChunk>(&entry)) release_buffer(left->buffer);
    }
    for (ChunkBuffer& buffer : free_buffers_) release_buffer(buffer);
}

bool InputSource::stopping() const {
    return stopped_ || (options_.cancel != nullptr && options_.cancel->load(std::memory_order_relaxed));
}

void InputSource::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

template <typename Ready>
void InputSource::wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    for (;;) {
        // Nobody notifies a cancel: whoever waits looks at the flag, and
        // once it is set stops everyone, as stop() does. A thread that
        // leaves on seeing it leaves nobody waiting for what it would have
        // done.
        if (!stopped_ && options_.cancel != nullptr && options_.cancel->load(std::memory_order_relaxed)) {
            stopped_ = true;
            changed_.notify_all();
        }
        if (ready()) return;
        if (options_.cancel == nullptr) {
            changed_.wait(lock);
        } else {
            changed_.wait_for(lock, std::chrono::milliseconds(CANCEL_POLL_MS));
        }
    }
}

void InputSource::fail(Error failure) {
    // The chunks before the failure are still scanned: an event in one of
    // them comes first, whichever thread meets it when.
    earliest_.lower_to(failure.place);
    const bool cancelled = failure.kind == ErrorKind::cancelled;
    if (!failure_ || failure.place < failure_->place) failure_ = std::move(failure);
    if (cancelled) stop();
}

std::optional<Error> InputSource::check_paths() {
    // Before anything is read: a run over many files does not read the first
    // ones only to find that a later one is missing or may not be read. The
    // check opens nothing, so a FIFO or a device is not disturbed.
    for (size_t i = 0; i < inputs_.size(); ++i) {
        if (inputs_[i].kind != InputSpec::Kind::path) continue;
        const InputStatus status = path_status(inputs_[i].path);
        const int error = status.error != 0 ? status.error
                          : status.directory ? EISDIR
                                             : read_permission(inputs_[i].path);
        if (error != 0) return error_at(ErrorKind::open, chunk_place(i, 0), error);
    }
    return std::nullopt;
}

void InputSource::hand_out(std::unique_ptr<FileJob> job) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(job.get());
        files_.push_back(std::move(job));
    }
    changed_.notify_all();
}

void InputSource::close_finished(size_t keep_at_most) {
    std::vector<std::unique_ptr<FileJob>> done;
    {
        std::unique_lock lock(mutex_);
        wait(lock, [&] {
            for (auto it = files_.begin(); it != files_.end();) {
                FileJob& job = **it;
                if (job.active == 0 && (job.exhausted || stopped_)) {
                    if (!job.exhausted) {
                        std::erase_if(queue_, [&job](const auto& entry) {
                            const FileJob* const* file = std::get_if<FileJob*>(&entry);
                            return file != nullptr && *file == &job;
                        });
                    }
                    done.push_back(std::move(*it));
                    it = files_.erase(it);
                } else {
                    ++it;
                }
            }
            return files_.size() <= keep_at_most;
        });
    }
    // The jobs go, and what they hold with them, outside the lock.
    done.clear();
}

void InputSource::read_in_sequence(StreamPlan& plan, size_t index) {
    StreamSink sink{
        [this](ChunkBuffer& buffer) {
            std::unique_lock lock(mutex_);
            // Enough buffers that every worker has one to scan while the
            // reader fills the next and holds the one before it for its
            // carried row.
            wait(lock, [this] { return stopped_ || !free_buffers_.empty() || buffers_made_ < workers_ + 2; });
            if (stopped_) return false;
            if (!free_buffers_.empty()) {
                buffer = free_buffers_.back();
                free_buffers_.pop_back();
                return true;
            }
            ++buffers_made_;
            lock.unlock();
            buffer = make_buffer(STREAM_CHUNK_BYTES);
            return true;
        },
        [this](const Chunk& chunk, ChunkBuffer& buffer) {
            {
                std::lock_guard lock(mutex_);
                queue_.emplace_back(StreamChunk{chunk, std::exchange(buffer, ChunkBuffer{})});
            }
            changed_.notify_all();
        },
        [this](ChunkBuffer& buffer) {
            {
                std::lock_guard lock(mutex_);
                free_buffers_.push_back(buffer);
            }
            buffer = ChunkBuffer{};
            changed_.notify_all();
        },
        [this](ChunkPlace place) { return stopping() || earliest_.passed(place); },
    };
    const StreamSource source = stream_source(plan, options_.cancel, workers_);
    if (std::optional<Error> failed = read_stream(
            StreamInput{source, index, plan.range, options_.cancel,
                        options_.skip_header ? &header_lines_[index] : nullptr},
            sink)) {
        fail(std::move(*failed));
        return;
    }
    // Damaged compressed data is the failure of its input, before any of its
    // rows: the garbage a changed byte decodes to is no row to name. When a
    // row of it ended the reading early, the rest is decoded, to nowhere, to
    // find out; not when the run has failed before the input, or is
    // cancelled.
    const ChunkPlace first = chunk_place(index, 0);
    if (plan.compression == Compression::none || earliest_.passed(first)) return;
    std::vector<unsigned char> scratch(STREAM_CHUNK_BYTES);
    for (;;) {
        const StreamRead got = source(scratch.data(), scratch.size());
        if (got.error) {
            fail(damaged_input(*got.error, index));
            return;
        }
        if (got.read_error != 0 || got.bytes < scratch.size()) return;
    }
}

void InputSource::produce(unsigned workers) {
    workers_ = workers;
    const size_t open_at_most = files_open_at_most(workers);
    const OnExit finish([this] {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        close_finished(0);
    });
    if (const std::optional<Error> missing = check_paths()) {
        fail(*missing);
        return;
    }
    for (size_t i = 0; i < inputs_.size(); ++i) {
        const ChunkPlace first = chunk_place(i, 0);
        if (stopping() || earliest_.passed(first)) break;
        InputPlan plan = plan_input(inputs_[i], i, options_);
        if (Error* failure = std::get_if<Error>(&plan)) {
            fail(std::move(*failure));
            break;
        }
        if (StreamPlan* stream = std::get_if<StreamPlan>(&plan)) {
            read_in_sequence(*stream, i);
            continue;  // the plan goes, and the descriptor it opened with it
        }
        OffsetPlan& by_offset = std::get<OffsetPlan>(plan);
        header_lines_[i] = by_offset.header_skipped ? 1 : 0;
        hand_out(std::make_unique<FileJob>(i, std::move(by_offset)));
        close_finished(open_at_most - 1);
    }
}

void InputSource::leave_job(Worker& worker) {
    FileJob& job = *worker.job;
    worker.job = nullptr;
    {
        std::lock_guard lock(mutex_);
        --job.active;
        if (!job.exhausted) {
            job.exhausted = true;
            const FileJob* const* front = queue_.empty() ? nullptr : std::get_if<FileJob*>(&queue_.front());
            if (front != nullptr && *front == &job) queue_.pop_front();
        }
    }
    changed_.notify_all();
}

void InputSource::give_back_chunk(Worker& worker) {
    if (!worker.stream_chunk) return;
    {
        std::lock_guard lock(mutex_);
        free_buffers_.push_back(worker.stream_chunk->buffer);
    }
    worker.stream_chunk.reset();
    changed_.notify_all();
}

bool InputSource::next_chunk(Worker& worker, Chunk& chunk) {
    give_back_chunk(worker);
    for (;;) {
        if (worker.job != nullptr) {
            FileJob& job = *worker.job;
            while (!stopping()) {
                // Only the claim itself must be atomic: the input is not
                // written by the workers, and each buffer and ledger is
                // private.
                const uint64_t claim = job.cursor.fetch_add(CHUNK_BYTES, std::memory_order_relaxed);
                if (claim >= job.span) break;
                const ChunkPlace place = chunk_place(job.index, claim / CHUNK_BYTES);
                // Claims only grow: once one is past the earliest event,
                // every later one is too.
                if (earliest_.passed(place)) break;
                const uint64_t first = job.range.start + claim;
                const uint64_t limit = first + std::min(CHUNK_BYTES, job.span - claim);
                ChunkRows rows = file_chunk(job.input, first, limit, worker.buffer, chunk);
                if (rows.any) {
                    chunk.place = place;
                    return true;
                }
                if (rows.error) {
                    rows.error->place = place;
                    rows.error->offset = first;
                    record_event(*worker.ledger, earliest_, std::move(*rows.error));
                }
            }
            leave_job(worker);
        }
        std::unique_lock lock(mutex_);
        wait(lock, [this] { return stopped_ || finished_ || !queue_.empty(); });
        if (stopped_ || queue_.empty()) return false;
        if (StreamChunk* taken = std::get_if<StreamChunk>(&queue_.front())) {
            worker.stream_chunk = std::move(*taken);
            queue_.pop_front();
            chunk = worker.stream_chunk->chunk;
            return true;
        }
        FileJob* const job = std::get<FileJob*>(queue_.front());
        ++job->active;
        worker.job = job;
    }
}

void InputSource::leave(Worker& worker) {
    if (worker.job != nullptr) leave_job(worker);
    give_back_chunk(worker);
    release_buffer(worker.buffer);
}
