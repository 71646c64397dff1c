// Writing every byte: the report, the help and version texts, messages, and
// the generator's rows.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string_view>

// Writes all `size` bytes to `fd`, repeating interrupted writes and
// continuing after partial ones, and waiting for room where the descriptor
// does not block (O_NONBLOCK). Returns 0, or the error number of the write
// that failed. Allocates nothing.
int write_all(int fd, const char* data, size_t size);
// The same for the `count` buffers of `pieces`, in one writev each time, as
// one write of their bytes in order. The buffers are advanced past what a
// partial write took.
int write_all(int fd, iovec* pieces, int count);

// Writes `text` to standard error, best effort: nothing is left to tell a
// failure to.
void print_to_stderr(std::string_view text);
