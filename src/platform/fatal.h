// The two ways a run gives up without a result: a broken internal invariant,
// and memory that cannot be had. The library throws both, in every thread
// (the workers carry a throw back to the caller), and never ends the
// process: the programs turn them into their reports and statuses, the
// Python module into exceptions. Everything a user or the environment causes
// otherwise comes back to the caller as an Error (core/error.h).
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

// Exit status when the system cannot give the run what it needs (memory,
// any thread at all): the operating-system error of the BSD sysexits
// convention.
constexpr int EXIT_SYSTEM = 71;

// An invariant of the program's own that does not hold, never anything the
// input or the system does. what() is the reason.
class InternalError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// A failed allocation of `bytes` bytes. A std::bad_alloc, with what() the
// same, so that any caller that handles one handles it.
class AllocationFailure : public std::bad_alloc {
public:
    explicit AllocationFailure(size_t bytes) : bytes_(bytes) {}
    size_t bytes() const { return bytes_; }

private:
    size_t bytes_;
};

// Throw InternalError(reason) and AllocationFailure(bytes).
[[noreturn]] void internal_error(std::string_view reason);
[[noreturn]] void allocation_failed(size_t bytes);

// "memory allocation of <bytes> bytes failed" on standard error, for a
// program that ends with EXIT_SYSTEM. Allocates nothing. The process ends
// with one report: a thread that comes second (two workers whose tables
// cannot be allocated, say) writes nothing and waits for that end.
void write_allocation_failure(size_t bytes);

// "veltrano: internal error: <reason>" on standard error (once, as above),
// then abort (SIGABRT): the programs' end of an InternalError, and the
// library's own where nothing can be thrown (a worker thread that cannot be
// joined may still be running on what a throw would free).
[[noreturn]] void abort_internal_error(std::string_view reason);
