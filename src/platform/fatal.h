// The two ways the process gives up without a result: a broken internal
// invariant, and memory that cannot be had. Everything a user or the
// environment causes otherwise comes back to the caller as a failure with a
// message of its own.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

// Exit status when the system cannot give the run what it needs (memory,
// any thread at all): the operating-system error of the BSD sysexits
// convention.
constexpr int EXIT_SYSTEM = 71;

// An internal error raised as an exception, for callers that are not the
// program (see throw_fatal_errors). what() is the reason.
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// From now on, in every thread, an internal error throws FatalError and a
// failed allocation throws std::bad_alloc, instead of ending the process. For
// a library whose caller must get the error back (the Python module); the
// program never calls it.
void throw_fatal_errors();

// "veltrano: internal error: <reason>" on standard error, then abort
// (SIGABRT): for an invariant of the program's own that does not hold, never
// for anything the input or the system does.
[[noreturn]] void internal_error(std::string_view reason);

// "memory allocation of <bytes> bytes failed" on standard error, then exit
// with EXIT_SYSTEM. Allocates nothing.
[[noreturn]] void allocation_failed(size_t bytes);
