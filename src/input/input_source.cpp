#include "input/input_source.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <variant>
#include <vector>

#include "input/file_chunks.h"
#include "input/input_parts.h"
#include "core/on_exit.h"
#include "input/stream_chunks.h"
#include "engine/chunk_scanner.h"
#include "platform/descriptors.h"
#include "platform/input_file.h"

// An input whose work the workers claim in pieces: the chunks of a file, or
// the parts of a compressed input.
struct Job {
    size_t index = 0;
    int active = 0;          // workers claiming from it; under the source's mutex
    bool exhausted = false;  // no claim is left; under the source's mutex

    explicit Job(size_t i) : index(i) {}
    virtual ~Job() = default;
};

// A file (or bytes in memory) whose chunks any worker claims by offset.
struct FileJob : Job {
    RandomAccessInput input;
    RowRange range;  // within [0, input.size]
    uint64_t span = 0;
    std::atomic<uint64_t> cursor{0};
    HeldInput held;  // what its plan holds, released when the job goes

    FileJob(size_t i, OffsetPlan plan)
        : Job(i), input(plan.input), range(plan.range), span(plan.range.end - plan.range.start), held(std::move(plan.held)) {}
};

// A compressed input whose parts (input/input_parts.h) workers claim one
// each, decoding it and scanning its chunks themselves.
struct PartsJob : Job {
    StreamPlan plan;
    std::vector<InputPart> parts;
    size_t claimed = 0;  // parts claimed; under the source's mutex
    // What the reading of each part ended with, written by its worker under
    // the source's mutex.
    struct Outcome {
        std::optional<Error> failure;
        std::optional<uint64_t> plain_bytes;  // PartStream::plain_bytes
        uint64_t skipped = 0;
    };
    std::vector<Outcome> outcomes;

    PartsJob(size_t i, StreamPlan p, std::vector<InputPart> cut)
        : Job(i), plan(std::move(p)), parts(std::move(cut)), outcomes(parts.size()) {}
};

namespace {

// Files open at once, at most: the one the workers claim from and the next
// ones, so that the workers move on from a file's last chunks without
// waiting, while a run over thousands of files holds few descriptors.
constexpr size_t FILES_OPEN_AT_MOST = 32;
// Descriptors the run opens besides its inputs: one, for the look at
// whether a file's mapping pays (platform/input_file.cpp).
constexpr size_t DESCRIPTORS_BESIDES = 1;

// Parts a compressed input is cut into, per worker: enough that the workers
// end it at about the same time, whichever parts decode slower; each costs
// the decoding of a row's bytes twice, at its end.
constexpr size_t PARTS_PER_WORKER = 8;
// The largest window of a frame that is decoded in parts: each worker
// decoding a part holds one. zstd's levels up to 19 ask for at most 8 MiB; a
// file that asks for more is read in sequence, holding one window.
constexpr uint64_t PART_WINDOW_AT_MOST = uint64_t{32} << 20;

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
    : inputs_(inputs),
      options_(options),
      earliest_(earliest),
      header_lines_(inputs.size(), 0),
      part_starts_(inputs.size()) {}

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

void InputSource::hand_out(std::unique_ptr<Job> job) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(job.get());
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
}

void InputSource::close_finished(size_t keep_at_most) {
    std::vector<std::unique_ptr<Job>> done;
    {
        std::unique_lock lock(mutex_);
        wait(lock, [&] {
            for (auto it = jobs_.begin(); it != jobs_.end();) {
                Job& job = **it;
                if (job.active == 0 && (job.exhausted || stopped_)) {
                    if (!job.exhausted) {
                        std::erase_if(queue_, [&job](const auto& entry) {
                            const Job* const* queued = std::get_if<Job*>(&entry);
                            return queued != nullptr && *queued == &job;
                        });
                    }
                    done.push_back(std::move(*it));
                    it = jobs_.erase(it);
                } else {
                    ++it;
                }
            }
            return jobs_.size() <= keep_at_most;
        });
    }
    for (const std::unique_ptr<Job>& job : done) {
        if (auto* parts = dynamic_cast<PartsJob*>(job.get())) end_parts(*parts);
    }
    // The jobs go, and what they hold with them, outside the lock.
    done.clear();
}

void InputSource::end_parts(PartsJob& job) {
    // The parts' failures in byte order: the first is the one reading the
    // input in sequence would have met (damage, at the input's first chunk,
    // after a read that failed in a part before it), and later ones are
    // never reached.
    for (PartsJob::Outcome& outcome : job.outcomes) {
        if (outcome.failure) {
            fail(std::move(*outcome.failure));
            break;
        }
    }
    if (job.parts.size() < 2) return;
    // Where each part's stream starts in the plain bytes, for the offsets of
    // its rows; only the parts before an event's must be known, and they
    // are, having been read to their end.
    std::vector<uint64_t>& starts = part_starts_[job.index];
    uint64_t before = 0;
    for (const PartsJob::Outcome& outcome : job.outcomes) {
        starts.push_back(before + outcome.skipped);
        before += outcome.plain_bytes.value_or(0);
    }
}

std::vector<InputPart> InputSource::parts_of(const StreamPlan& plan, size_t index) const {
    if (plan.compression == Compression::none || !plan.at_offsets || workers_ < 2) return {};
    if (plan.compression == Compression::zstd) {
        // Anything amiss with the frames leaves the input to be read in
        // sequence, which names it.
        const ZstdFrames listed = zstd_frames(bytes_at(plan), plan.size);
        const std::vector<ZstdFrame>& frames = listed.frames;
        const bool several = std::count_if(frames.begin(), frames.end(), [](const ZstdFrame& f) { return !f.skippable; }) > 1;
        const bool small_windows = std::all_of(frames.begin(), frames.end(), [](const ZstdFrame& f) {
            return f.window_size <= PART_WINDOW_AT_MOST;
        });
        if (!listed.error && listed.read_error == 0 && several && small_windows) {
            return frame_parts(frames, std::min<size_t>(PARTS_PER_WORKER * workers_, PARTS_AT_MOST));
        }
    }
    // A single stream: one worker decodes it whole while the main thread
    // goes on to the inputs after it; the last input the main thread reads
    // itself, the workers scanning its chunks as it decodes them.
    if (index + 1 == inputs_.size()) return {};
    return {InputPart{0, plan.size}};
}

void InputSource::read_part(Worker& worker, PartsJob& job, size_t k) {
    PartsJob::Outcome outcome;
    const OnExit done([&] {
        {
            std::lock_guard lock(mutex_);
            --job.active;
            job.outcomes[k] = std::move(outcome);
        }
        changed_.notify_all();
    });
    PartStream stream(job.plan.compression, bytes_at(job.plan), job.plan.size, job.parts, k);
    // Two buffers of the worker's own: the one it scans, and the next, into
    // which the part of a row at the end of the first is carried.
    StreamSink sink{
        [&worker](ChunkBuffer& buffer) {
            if (worker.part_buffers.empty()) {
                buffer = make_buffer(STREAM_CHUNK_BYTES);
            } else {
                buffer = worker.part_buffers.back();
                worker.part_buffers.pop_back();
            }
            return true;
        },
        [&worker](const Chunk& chunk, ChunkBuffer& buffer) {
            worker.scan(chunk);
            worker.part_buffers.push_back(std::exchange(buffer, ChunkBuffer{}));
        },
        [&worker](ChunkBuffer& buffer) { worker.part_buffers.push_back(std::exchange(buffer, ChunkBuffer{})); },
        [this](ChunkPlace place) { return stopping() || earliest_.passed(place); },
    };
    StreamInput input;
    input.source = [&stream](unsigned char* buf, size_t n) { return stream(buf, n); };
    input.index = job.index;
    input.cancel = options_.cancel;
    input.header_lines = k == 0 && options_.skip_header ? &header_lines_[job.index] : nullptr;
    input.input_start = k == 0;
    if (job.parts.size() > 1) {
        input.first_chunk = uint64_t{k} << PART_CHUNK_BITS;
        input.chunks_at_most = uint64_t{1} << PART_CHUNK_BITS;
    }
    std::optional<Error> failed = read_stream(input, sink);
    // As in read_in_sequence: the rest of the part's frames decoded, to
    // find damage, unless the run failed before the input.
    if (!failed && !earliest_.passed(chunk_place(job.index, 0))) {
        const StreamRead rest = stream.rest([this] { return stopping(); });
        if (rest.error) failed = damaged_input(*rest.error, job.index);
    }
    if (failed) {
        earliest_.lower_to(failed->place);
        if (failed->kind == ErrorKind::cancelled) stop();
    }
    outcome.failure = std::move(failed);
    outcome.plain_bytes = stream.plain_bytes();
    outcome.skipped = stream.skipped();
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
            std::vector<InputPart> parts = parts_of(*stream, i);
            if (!parts.empty()) {
                hand_out(std::make_unique<PartsJob>(i, std::move(*stream), std::move(parts)));
                close_finished(open_at_most - 1);
                continue;
            }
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
            const Job* const* front = queue_.empty() ? nullptr : std::get_if<Job*>(&queue_.front());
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
        Job* const job = std::get<Job*>(queue_.front());
        ++job->active;
        if (auto* parts = dynamic_cast<PartsJob*>(job)) {
            const size_t k = parts->claimed++;
            if (parts->claimed == parts->parts.size()) {
                parts->exhausted = true;
                queue_.pop_front();
            }
            lock.unlock();
            read_part(worker, *parts, k);
            continue;
        }
        worker.job = static_cast<FileJob*>(job);
    }
}

void InputSource::leave(Worker& worker) {
    if (worker.job != nullptr) leave_job(worker);
    give_back_chunk(worker);
    release_buffer(worker.buffer);
    for (ChunkBuffer& buffer : worker.part_buffers) release_buffer(buffer);
    worker.part_buffers.clear();
}
