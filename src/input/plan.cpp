#include "input/plan.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "input/input_start.h"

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

// The plan of an input claimed by offset, from what its size and first
// bytes say.
InputPlan plan_by_offset(OffsetPlan plan, size_t index, const SourceOptions& options) {
    const ChunkPlace first = chunk_place(index, 0);
    RandomAccessInput& input = plan.input;
    const RowRange& range = options.range;
    unsigned char start[INPUT_START_BYTES];
    const size_t start_bytes = std::min<uint64_t>(sizeof start, input.size);
    const ReadResult read =
        input.bytes != nullptr ? ReadResult{start_bytes, 0} : read_at(input.fd, start, start_bytes, 0);
    const unsigned char* const head = input.bytes != nullptr ? input.bytes : start;
    if (options.expected_size && input.size != *options.expected_size) return error_at(ErrorKind::size_changed, first);
    if (range.start > input.size || (!range.to_the_end() && range.end > input.size)) {
        return error_at(ErrorKind::range_past_end, first);
    }
    if (read.error != 0) return error_at(ErrorKind::read, first, read.error);
    if (const std::string_view format = compressed_format(head, read.bytes); !format.empty()) {
        Error compressed = error_at(ErrorKind::compressed, first);
        compressed.format = format;
        return compressed;
    }
    input.begin = byte_order_mark_length(head, read.bytes);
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
    return plan;
}
