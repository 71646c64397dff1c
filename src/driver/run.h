// Running the workers over an input: claiming chunks of a file, or taking
// chunks of a stream that the main thread reads, and the lists of records
// they leave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <optional>

#include "driver/report.h"
#include "engine/row_parser.h"

// Stack of each worker thread: the row loop needs little, and 2 MiB leaves
// room for the library calls of the rare slow paths with a wide margin.
constexpr size_t WORKER_STACK_BYTES = 0x200000;

// The number of online processors, or 2 when the system cannot tell.
unsigned worker_count();

// The rows that start at a byte offset in [start, end) of the input. A row
// belongs to the range in which its first byte lies, so ranges that split an
// input between them count every row exactly once.
struct RowRange {
    uint64_t start = 0;
    uint64_t end = std::numeric_limits<uint64_t>::max();
};

// How the bytes of a regular file are got: mapped and scanned where they lie,
// or read into a buffer of each worker. Other inputs (pipes, terminals) are
// always read in sequence by the main thread.
enum class FileAccess { mapped, read };

// The first malformed row of the input.
struct MalformedAt {
    RowFault fault = RowFault::none;
    uint64_t offset = 0;  // of the row's first byte in the input
    uint64_t line = 0;    // 1-based; 0 when unknown (a range that starts past the first byte)
    std::string text;     // the row's first bytes, up to its newline
};

// What the workers of one run leave: a list of records each, in start order.
// When `truncated` or `malformed` is set, the lists are not to be used.
struct RunLists {
    RecordLists lists;
    bool truncated = false;  // a regular file ended before its size said
    std::optional<MalformedAt> malformed;
};

// The rows of `range` in the regular file `fd` of `len` bytes, mapped at
// `mapping` (FileAccess::mapped) or read with pread.
RunLists run_file(int fd, uint64_t len, const unsigned char* mapping, RowRange range, unsigned workers);

// The rows of `range` of a stream, read from `fd` in sequence on the calling
// thread while the workers scan what it read.
RunLists run_stream(int fd, RowRange range, unsigned workers);
