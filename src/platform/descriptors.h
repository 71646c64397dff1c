// Descriptors: waiting until one can be read or written, and how many more
// the process may open.
#pragma once

#include <atomic>
#include <cstddef>

// How long one wait lasts when the caller may cancel: short enough that a
// cancelled run stops within a fraction of a second.
constexpr int CANCEL_POLL_MS = 50;

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), or has something
// the next read or write will tell (its end, an error). With `cancel`, waits
// in short slices and returns ECANCELED once the flag is set, so that a
// cancelled caller stops within a fraction of a second. Returns 0, or the
// error number of a poll that failed. Allocates nothing.
int wait_ready(int fd, short events, const std::atomic<bool>* cancel = nullptr);

// How many files the process may still open at once: the descriptor numbers
// below its limit on open files (RLIMIT_NOFILE) that are free now, counted
// up to `enough`. Another thread that opens or closes files meanwhile
// changes it.
size_t free_descriptors(size_t enough);
