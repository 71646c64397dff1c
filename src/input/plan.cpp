#include "input/plan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "input/input_start.h"
#include "engine/row_parser.h"

HeldInput& HeldInput::operator=(HeldInput&& other) noexcept {
    if (this != &other) {
        release();
        fd = std::exchange(other.fd, -1);
        mapping = std::exchange(other.mapping, MappedInput{});
        guard = std::exchange(other.guard, -1);
    }
    return *this;
}

void HeldInput::release() {
    if (mapping.base != nullptr) {
        unguard_mapping(guard);
        release_mapping(mapping);
        mapping = MappedInput{};
        guard = -1;
    }
    if (fd >= 0) close_input(std::exchange(fd, -1));
}

bool read_by_offset(const InputSpec& spec, const InputStatus& status, ReadMode mode) {
    return status.sized && mode != ReadMode::stream &&
           (spec.kind == InputSpec::Kind::path || file_position(spec.fd) == 0);
}

namespace {

// Mapped, where that pays and the process can be ended when the file shrinks
// under the mapping; a mapping that cannot be made (no address space, a file
// system that cannot map) is read instead.
void map_if_it_pays(OffsetPlan& plan, size_t index, const SourceOptions& options) {
    RandomAccessInput& input = plan.input;
    const bool guarded = options.map == MapPolicy::when_guarded;
    const bool may_map = options.mode == ReadMode::mapped || (options.mode == ReadMode::automatic && guarded);
    if (input.bytes != nullptr || !may_map) return;
    const MapResult mapped = map_input(input.fd, input.size);
    if (mapped.error != 0) return;
    const bool pays = options.mode == ReadMode::mapped || mapping_reads_fast(mapped.mapping);
    const int guard = pays && guarded ? guard_mapping(mapped.mapping, index) : -1;
    if (pays && (guard >= 0 || !guarded)) {
        plan.held.mapping = mapped.mapping;
        plan.held.guard = guard;
        input.bytes = mapped.mapping.base;
    } else {
        release_mapping(mapped.mapping);
    }
}

// An input's first bytes, read until they say whether it is compressed
// (input_compression): `read` puts the n bytes from offset `from` at `at`,
// fewer only at the input's end.
struct InputStart {
    std::string head;
    Compression compression = Compression::none;
    int error = 0;  // of the read
};

InputStart read_start(const std::function<ReadResult(unsigned char* at, size_t n, uint64_t from)>& read) {
    InputStart start;
    size_t want = INPUT_START_BYTES;
    for (;;) {
        const size_t had = start.head.size();
        start.head.resize(want);
        auto* const bytes = reinterpret_cast<unsigned char*>(start.head.data());
        const ReadResult got = read(bytes + had, want - had, had);
        start.head.resize(had + got.bytes);
        if (got.error != 0) {
            start.error = got.error;
            return start;
        }
        const bool ended = got.bytes < want - had;
        if (const std::optional<Compression> format = input_compression(bytes, start.head.size(), ended)) {
            start.compression = *format;
            return start;
        }
        // Undecided only while no more than MAX_ROW_BYTES are read: the
        // next read asks for more.
        want = std::min<size_t>(want * 64, MAX_ROW_BYTES + 1);
    }
}

// Whether a compressed input may be read with `range`: only whole, as its
// rows lie at no offset of its bytes.
std::optional<Error> whole_if_compressed(Compression format, const RowRange& range, size_t index) {
    if (format == Compression::none || (range.start == 0 && range.to_the_end())) return std::nullopt;
    Error ranged = error_at(ErrorKind::compressed, chunk_place(index, 0));
    ranged.format = compression_name(format);
    return ranged;
}

// The plan of an input claimed by offset, from what its size and first
// bytes say; a compressed one is read in sequence, through its decoder.
InputPlan plan_by_offset(OffsetPlan plan, size_t index, const SourceOptions& options) {
    const ChunkPlace first = chunk_place(index, 0);
    RandomAccessInput& input = plan.input;
    const RowRange& range = options.range;
    if (options.expected_size && input.size != *options.expected_size) return error_at(ErrorKind::size_changed, first);
    if (range.start > input.size || (!range.to_the_end() && range.end > input.size)) {
        return error_at(ErrorKind::range_past_end, first);
    }
    InputStart start;
    if (input.fd < 0) {
        // Bytes in memory (none, perhaps, at a null address).
        const uint64_t n = std::min<uint64_t>(input.size, MAX_ROW_BYTES + 1);
        start.compression = input_compression(input.bytes, n, n == input.size).value_or(Compression::none);
        if (n != 0) start.head.assign(reinterpret_cast<const char*>(input.bytes), std::min<uint64_t>(n, INPUT_START_BYTES));
    } else {
        start = read_start([&input](unsigned char* at, size_t n, uint64_t from) {
            return read_at(input.fd, at, std::min<uint64_t>(n, input.size - std::min(from, input.size)), from);
        });
    }
    if (start.error != 0) return error_at(ErrorKind::read, first, start.error);
    if (start.compression != Compression::none) {
        if (std::optional<Error> ranged = whole_if_compressed(start.compression, range, index)) return *ranged;
        // Read from its first byte: the reads above were at offsets, and a
        // descriptor is read by offset only from its start.
        StreamPlan stream;
        stream.fd = input.fd;
        stream.bytes = input.bytes;
        stream.size = input.size;
        stream.compression = start.compression;
        stream.at_offsets = true;
        stream.held = std::move(plan.held);
        return stream;
    }
    const auto* const head = reinterpret_cast<const unsigned char*>(start.head.data());
    input.begin = byte_order_mark_length(head, start.head.size());
    plan.range = RowRange{std::min(range.start, input.size), std::min(range.end, input.size)};
    map_if_it_pays(plan, index, options);
    if (options.skip_header) {
        const HeaderEnd header = header_end(input);
        if (header.error != 0) return error_at(ErrorKind::read, first, header.error);
        if (header.skipped) {
            input.begin = header.end;
            plan.header_skipped = true;
        }
    }
    return plan;
}

}  // namespace

InputPlan plan_input(const InputSpec& spec, size_t index, const SourceOptions& options) {
    const ChunkPlace first = chunk_place(index, 0);
    if (spec.kind == InputSpec::Kind::memory) {
        OffsetPlan plan;
        plan.input = RandomAccessInput{-1, spec.data, true, spec.size, 0};
        return plan_by_offset(std::move(plan), index, options);
    }
    HeldInput held;
    int fd = spec.fd;
    if (spec.kind == InputSpec::Kind::path) {
        fd = open_input(spec.path, options.cancel);
        if (fd < 0) return error_at(ErrorKind::open, first, -fd);
        held.fd = fd;
    }
    const InputStatus status = descriptor_status(fd);
    if (const int error = status.error != 0 ? status.error : status.directory ? EISDIR : 0; error != 0) {
        return error_at(ErrorKind::open, first, error);
    }
    if (read_by_offset(spec, status, options.mode)) {
        OffsetPlan plan;
        plan.input = RandomAccessInput{fd, nullptr, false, status.size, 0};
        plan.held = std::move(held);
        return plan_by_offset(std::move(plan), index, options);
    }
    StreamPlan plan;
    plan.fd = fd;
    plan.range = options.range;
    plan.held = std::move(held);
    if (options.expected_size && status.regular) {
        if (status.size != *options.expected_size) return error_at(ErrorKind::size_changed, first);
        // Ranges planned by a size that says nothing of the bytes (0, or a
        // page, for a file of /proc or /sys): the one that ends at that size
        // ends with the bytes, however many.
        if (!status.sized && plan.range.end >= status.size) plan.range.end = RowRange{}.end;
    }
    InputStart start = read_start([fd, &options](unsigned char* at, size_t n, uint64_t) {
        return read_next(fd, at, n, options.cancel);
    });
    if (start.error == ECANCELED && options.cancel != nullptr) return error_at(ErrorKind::cancelled, first);
    if (start.error != 0) return error_at(ErrorKind::read, first, start.error);
    if (std::optional<Error> ranged = whole_if_compressed(start.compression, plan.range, index)) return *ranged;
    plan.head = std::move(start.head);
    plan.compression = start.compression;
    return plan;
}

StreamSource stream_source(StreamPlan& plan, const std::atomic<bool>* cancel, unsigned threads) {
    // The plain bytes of the input: its head, then its descriptor or memory.
    struct Raw {
        StreamPlan* plan;
        const std::atomic<bool>* cancel;
        uint64_t taken = 0;  // of head, then of bytes
        ReadResult operator()(unsigned char* buf, size_t n) {
            size_t got = 0;
            if (taken < plan->head.size()) {
                got = std::min<uint64_t>(n, plan->head.size() - taken);
                std::memcpy(buf, plan->head.data() + taken, got);
                taken += got;
                if (got == n) return ReadResult{got, 0};
            }
            if (plan->bytes != nullptr) {
                const uint64_t from = taken - plan->head.size();
                const size_t more = std::min<uint64_t>(n - got, plan->size - from);
                std::memcpy(buf + got, plan->bytes + from, more);
                taken += more;
                return ReadResult{got + more, 0};
            }
            const ReadResult read = read_next(plan->fd, buf + got, n - got, cancel);
            return ReadResult{got + read.bytes, read.error};
        }
    };
    Raw raw{&plan, cancel};
    if (plan.compression == Compression::none) {
        return [raw](unsigned char* buf, size_t n) mutable {
            const ReadResult read = raw(buf, n);
            return StreamRead{read.bytes, read.error, std::nullopt};
        };
    }
    auto reader = std::make_shared<DecodingReader>(plan.compression, raw, threads);
    return [reader](unsigned char* buf, size_t n) { return reader->read(buf, n); };
}

ReadAt bytes_at(const StreamPlan& plan) {
    return [fd = plan.fd, bytes = plan.bytes, size = plan.size](unsigned char* buf, size_t n, uint64_t offset) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n, size - std::min(offset, size)));
        if (bytes == nullptr) return read_at(fd, buf, want, offset);
        if (want != 0) std::memcpy(buf, bytes + offset, want);
        return ReadResult{want, 0};
    };
}
