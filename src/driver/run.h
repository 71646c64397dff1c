// Parallel run coordination: the fast-scan boundary, the workers, the tail pass.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "driver/report.h"
#include "engine/chunk_scanner.h"
#include "engine/input.h"

// The fast scan never handles a row that ends within the last TAIL_MARGIN
// bytes of the input; those rows go to the byte-by-byte tail pass. The margin
// is what lets the fast path load whole words past a row's end.
constexpr uint64_t TAIL_MARGIN = 128;
static_assert(TAIL_MARGIN >= SCAN_OVERREAD_BYTES, "the fast path's loads must stay inside the input");

// Stack of each worker thread.
constexpr size_t WORKER_STACK_BYTES = 0x200000;

// One past the last newline that has at least TAIL_MARGIN bytes after it, or 0
// when there is none.
uint64_t compute_fast_end(const MappedInput& input);

// The number of online processors, or 2 when the system cannot tell.
unsigned worker_count();

// The tail pass: the rows from fast_end to the end of the input, parsed byte
// by byte into a table of the calling thread. None when fast_end >= input.len.
std::optional<std::vector<StationRecord>> run_tail_pass(const MappedInput& input, uint64_t fast_end);

// The whole aggregation: `workers` worker threads over the rows before
// fast_end, joined in start order, then the tail pass. Returns one list per
// worker in start order, then the tail's list when the tail pass ran.
RecordLists run_parallel(const MappedInput& input, unsigned workers);
RecordLists run_parallel(const MappedInput& input);
