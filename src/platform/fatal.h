// The process's two ways of giving up: a fatal error, and a failed allocation.
// Both write one report to standard error and abort at once, from whichever
// thread met the failure, without any cleanup.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

// A fatal error raised as an exception, for callers that are not the program
// (see throw_fatal_errors). what() is the reason.
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// From now on, in every thread, a fatal error throws FatalError and a failed
// allocation throws std::bad_alloc, instead of ending the process. For a
// library whose caller must get the error back (the Python module); the
// program never calls it.
void throw_fatal_errors();

// Name of the calling thread in fatal-error reports; null for an unnamed
// thread (every worker). The main thread sets "main" at start-up.
void set_thread_name(const char* name);

// "veltrano: fatal error in thread '<name>' at <file>:<line>:", then the
// reason on a line of its own; then abort (SIGABRT).
[[noreturn]] void fatal_error_at(const char* file, int line, std::string_view reason);

#define FATAL_ERROR(reason) fatal_error_at(__FILE__, __LINE__, (reason))

// "memory allocation of <bytes> bytes failed", then abort. Allocates nothing.
[[noreturn]] void allocation_failed(size_t bytes);
