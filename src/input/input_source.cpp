#include "input/input_source.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "input/file_chunks.h"
#include "input/input_start.h"
#include "core/on_exit.h"
#include "input/stream_chunks.h"
#include "engine/chunk_scanner.h"
#include "platform/descriptors.h"
#include "platform/input_file.h"

// Something the workers take chunks from: a file (or bytes in memory), whose
// chunks any worker claims by offset; or one chunk of a stream, taken whole.
struct SourceJob {
    enum class Kind { file, stream_chunk };
    Kind kind = Kind::file;

    // Kind::file
    size_t index = 0;
    RandomAccessInput input;
    RowRange range;  // within [0, input.size]
    uint64_t span = 0;
    std::atomic<uint64_t> cursor{0};
    int active = 0;          // workers claiming from it; under the source's mutex
    bool exhausted = false;  // no claim is left; under the source's mutex
    bool owns_fd = false;
    MappedInput mapping;     // base null when not mapped
    int guard = -1;

    // Kind::stream_chunk
    Chunk chunk;
    ChunkBuffer buffer;

    SourceJob() = default;
    SourceJob(const SourceJob&) = delete;
    SourceJob& operator=(const SourceJob&) = delete;
    // Whatever ends a job, a throw included, what it holds goes back.
    ~SourceJob() {
        if (mapping.base != nullptr) {
            unguard_mapping(guard);
            release_mapping(mapping);
        }
        if (owns_fd && input.fd >= 0) close_input(input.fd);
        release_buffer(buffer);
    }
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
    if (options.mode == ReadMode::stream) return std::nullopt;
    uint64_t chunks = 0;
    for (const InputSpec& spec : inputs) {
        uint64_t size = spec.size;
        if (spec.kind != InputSpec::Kind::memory) {
            const InputStatus status =
                spec.kind == InputSpec::Kind::path ? path_status(spec.path) : descriptor_status(spec.fd);
            if (status.error != 0 || !status.sized) return std::nullopt;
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
    for (SourceJob* job : queue_) {
        if (job->kind == SourceJob::Kind::stream_chunk) delete job;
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

void InputSource::hand_out(std::unique_ptr<SourceJob> job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(job.get());
        files_.push_back(std::move(job));
    }
    changed_.notify_all();
}

void InputSource::close_finished(size_t keep_at_most) {
    std::vector<std::unique_ptr<SourceJob>> done;
    {
        std::unique_lock lock(mutex_);
        wait(lock, [&] {
            for (auto it = files_.begin(); it != files_.end();) {
                SourceJob& job = **it;
                if (job.active == 0 && (job.exhausted || stopped_)) {
                    if (!job.exhausted) std::erase(queue_, &job);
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

void InputSource::read_in_sequence(int fd, size_t index, const RowRange& range) {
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
            auto job = std::make_unique<SourceJob>();
            job->kind = SourceJob::Kind::stream_chunk;
            job->chunk = chunk;
            job->buffer = buffer;
            buffer = ChunkBuffer{};
            {
                std::lock_guard lock(mutex_);
                queue_.push_back(job.release());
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
    if (std::optional<Error> failed = read_stream(
            StreamInput{fd, index, range, options_.cancel, options_.skip_header ? &header_lines_[index] : nullptr},
            sink)) {
        fail(std::move(*failed));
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
        const InputSpec& spec = inputs_[i];
        auto job = std::make_unique<SourceJob>();
        job->index = i;
        int& fd = job->input.fd;
        bool random_access = false;
        RowRange stream_range = options_.range;
        if (spec.kind == InputSpec::Kind::memory) {
            job->input = RandomAccessInput{-1, spec.data, true, spec.size, 0};
            random_access = true;
        } else {
            if (spec.kind == InputSpec::Kind::path) {
                fd = open_input(spec.path, options_.cancel);
                if (fd < 0) {
                    fail(error_at(ErrorKind::open, first, -fd));
                    break;
                }
                job->owns_fd = true;
            } else {
                fd = spec.fd;
            }
            const InputStatus status = descriptor_status(fd);
            const int status_error = status.error != 0 ? status.error : status.directory ? EISDIR : 0;
            if (status_error != 0) {
                fail(error_at(ErrorKind::open, first, status_error));
                break;
            }
            // A regular file whose size tells how far to read, and, for a
            // descriptor, read from its start: every byte can be had at any
            // offset. A size that says nothing (files of /proc and /sys
            // hold bytes all the same): read in sequence, like everything
            // that is not a regular file.
            random_access = status.sized && options_.mode != ReadMode::stream &&
                            (spec.kind == InputSpec::Kind::path || file_position(fd) == 0);
            if (random_access) {
                job->input.size = status.size;
            } else if (options_.expected_size && status.regular && status.size != *options_.expected_size) {
                fail(error_at(ErrorKind::size_changed, first));
                break;
            } else if (options_.expected_size && status.regular && !status.sized && stream_range.end >= status.size) {
                // Ranges planned by a size that says nothing of the bytes
                // (0, or a page, for a file of /proc or /sys): the one that
                // ends at that size ends with the bytes, however many.
                stream_range.end = RowRange{}.end;
            }
        }
        if (!random_access) {
            read_in_sequence(fd, i, stream_range);
            continue;
        }

        // Claimed by offset: what its size and first bytes say, first.
        RandomAccessInput& input = job->input;
        const RowRange& range = options_.range;
        std::optional<Error> failure;
        unsigned char start[INPUT_START_BYTES];
        const size_t start_bytes = std::min<uint64_t>(sizeof start, input.size);
        const ReadResult read = input.bytes != nullptr ? ReadResult{start_bytes, 0} : read_at(fd, start, start_bytes, 0);
        const unsigned char* const head = input.bytes != nullptr ? input.bytes : start;
        if (options_.expected_size && input.size != *options_.expected_size) {
            failure = error_at(ErrorKind::size_changed, first);
        } else if (range.start > input.size || (!range.to_the_end() && range.end > input.size)) {
            failure = error_at(ErrorKind::range_past_end, first);
        } else if (read.error != 0) {
            failure = error_at(ErrorKind::read, first, read.error);
        } else if (const std::string_view format = compressed_format(head, read.bytes); !format.empty()) {
            failure = error_at(ErrorKind::compressed, first);
            failure->format = format;
        }
        if (failure) {
            fail(std::move(*failure));
            break;
        }
        input.begin = byte_order_mark_length(head, read.bytes);
        job->range = RowRange{std::min(range.start, input.size), std::min(range.end, input.size)};
        job->span = job->range.end - job->range.start;

        // Mapped, where that pays and the process can be ended when the file
        // shrinks under the mapping; a mapping that cannot be made (no
        // address space, a file system that cannot map) is read instead.
        const bool may_map = options_.mode == ReadMode::mapped ||
                             (options_.mode == ReadMode::automatic && options_.map == MapPolicy::when_guarded);
        if (input.bytes == nullptr && may_map) {
            const MapResult mapped = map_input(fd, input.size);
            if (mapped.error == 0) {
                job->mapping = mapped.mapping;
                const bool pays = options_.mode == ReadMode::mapped || mapping_reads_fast(job->mapping);
                const bool guarded = options_.map == MapPolicy::when_guarded;
                if (pays && guarded) job->guard = guard_mapping(job->mapping, i);
                if (pays && (job->guard >= 0 || !guarded)) {
                    input.bytes = job->mapping.base;
                } else {
                    release_mapping(job->mapping);
                    job->mapping = MappedInput{};
                }
            }
        }
        if (options_.skip_header) {
            const HeaderEnd header = header_end(input);
            if (header.error != 0) {
                fail(error_at(ErrorKind::read, first, header.error));
                break;
            }
            if (header.skipped) {
                input.begin = header.end;
                header_lines_[i] = 1;
            }
        }
        hand_out(std::move(job));
        close_finished(open_at_most - 1);
    }
}

void InputSource::leave_job(Worker& worker) {
    SourceJob& job = *worker.job;
    worker.job = nullptr;
    {
        std::lock_guard lock(mutex_);
        --job.active;
        if (!job.exhausted) {
            job.exhausted = true;
            if (!queue_.empty() && queue_.front() == &job) queue_.pop_front();
        }
    }
    changed_.notify_all();
}

void InputSource::give_back_chunk(Worker& worker) {
    SourceJob* const done = worker.stream_chunk;
    if (done == nullptr) return;
    worker.stream_chunk = nullptr;
    {
        std::lock_guard lock(mutex_);
        free_buffers_.push_back(done->buffer);
    }
    done->buffer = ChunkBuffer{};
    changed_.notify_all();
    delete done;
}

bool InputSource::next_chunk(Worker& worker, Chunk& chunk) {
    give_back_chunk(worker);
    for (;;) {
        if (worker.job != nullptr) {
            SourceJob& job = *worker.job;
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
        SourceJob* job = queue_.front();
        if (job->kind == SourceJob::Kind::stream_chunk) {
            queue_.pop_front();
            worker.stream_chunk = job;
            chunk = job->chunk;
            return true;
        }
        ++job->active;
        worker.job = job;
    }
}

void InputSource::leave(Worker& worker) {
    if (worker.job != nullptr) leave_job(worker);
    give_back_chunk(worker);
    release_buffer(worker.buffer);
}
