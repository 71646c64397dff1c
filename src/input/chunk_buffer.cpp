#include "input/chunk_buffer.h"

#include <cstring>

#include "engine/chunk_scanner.h"
#include "platform/memory.h"

namespace {

// The allowance before the data, a whole cache line: data at byte 0 keeps
// the alignment of the allocation.
constexpr size_t BUFFER_LEAD = 64;
static_assert(BUFFER_LEAD >= SCAN_UNDERREAD_BYTES);
constexpr size_t BUFFER_TAIL = 1 + SCAN_OVERREAD_BYTES;

}  // namespace

ChunkBuffer make_buffer(size_t capacity) {
    const size_t bytes = whole_huge_pages(BUFFER_LEAD + capacity + BUFFER_TAIL);
    auto* const memory = static_cast<unsigned char*>(allocate_huge_pages(bytes));
    // Newlines before the data, like those after it: the bytes the fast path
    // reads there are the same in every buffer.
    std::memset(memory, '\n', BUFFER_LEAD);
    return ChunkBuffer{memory, memory + BUFFER_LEAD, bytes - BUFFER_LEAD - BUFFER_TAIL};
}

void release_buffer(ChunkBuffer& buffer) {
    if (buffer.memory != nullptr) release_huge_pages(buffer.memory);
    buffer = ChunkBuffer{};
}

void reserve_buffer(ChunkBuffer& buffer, size_t capacity, size_t used) {
    if (buffer.capacity >= capacity) return;
    ChunkBuffer bigger = make_buffer(capacity);
    if (used != 0) std::memcpy(bigger.bytes, buffer.bytes, used);
    release_buffer(buffer);
    buffer = bigger;
}

void mark_data_end(ChunkBuffer& buffer, uint64_t n) { std::memset(buffer.bytes + n, '\n', BUFFER_TAIL); }

uint64_t end_of_last_row(const ChunkBuffer& buffer, uint64_t n) {
    return n != 0 && buffer.bytes[n - 1] == '\n' ? n - 1 : n;
}

uint64_t find_newline(const unsigned char* bytes, uint64_t from, uint64_t to) {
    if (from >= to) return to;
    const void* p = std::memchr(bytes + from, '\n', to - from);
    return p == nullptr ? to : static_cast<uint64_t>(static_cast<const unsigned char*>(p) - bytes);
}

uint64_t find_last_newline(const unsigned char* bytes, uint64_t from, uint64_t to) {
    if (from >= to) return to;
    const void* p = ::memrchr(bytes + from, '\n', to - from);
    return p == nullptr ? to : static_cast<uint64_t>(static_cast<const unsigned char*>(p) - bytes);
}
