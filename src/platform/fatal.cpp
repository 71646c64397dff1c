#include "platform/fatal.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <cstdlib>
#include <cstring>

#include "platform/output.h"

namespace {

thread_local const char* current_thread_name = nullptr;
std::atomic<bool> fatal_errors_throw{false};

// Decimal digits of v into the end of buf; returns the first digit.
char* format_decimal(unsigned long long v, char* buf_end) {
    char* p = buf_end;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return p;
}

// The process ends with one report: the first thread that gives up writes
// its report and aborts; any other that fails meanwhile (two workers whose
// tables cannot be allocated, say) waits for that abort, writing nothing.
std::atomic<bool> ending{false};

[[noreturn]] void report_and_abort(iovec* parts, int count) {
    if (ending.exchange(true)) {
        for (;;) ::pause();
    }
    // Best effort: the process aborts whatever the write did.
    (void)write_all(STDERR_FILENO, parts, count);
    std::abort();
}

iovec io(const char* p, size_t n) { return iovec{const_cast<char*>(p), n}; }
iovec io(std::string_view s) { return io(s.data(), s.size()); }

}  // namespace

void set_thread_name(const char* name) { current_thread_name = name; }

void throw_fatal_errors() { fatal_errors_throw.store(true); }

void fatal_error_at(const char* file, int line, std::string_view reason) {
    if (fatal_errors_throw.load(std::memory_order_relaxed)) throw FatalError(std::string(reason));
    char digits[24];
    char* end = digits + sizeof digits;
    char* first = format_decimal(static_cast<unsigned long long>(line), end);
    const char* name = current_thread_name != nullptr ? current_thread_name : "<unnamed>";
    iovec parts[] = {
        io("veltrano: fatal error in thread '"), io(name, std::strlen(name)), io("' at "),
        io(file, std::strlen(file)), io(":"), io(first, static_cast<size_t>(end - first)), io(":\n"),
        io(reason), io("\n"),
    };
    report_and_abort(parts, static_cast<int>(sizeof parts / sizeof parts[0]));
}

void allocation_failed(size_t bytes) {
    if (fatal_errors_throw.load(std::memory_order_relaxed)) throw std::bad_alloc();
    char digits[24];
    char* end = digits + sizeof digits;
    char* first = format_decimal(bytes, end);
    iovec parts[] = {
        io("memory allocation of "), io(first, static_cast<size_t>(end - first)), io(" bytes failed\n"),
    };
    report_and_abort(parts, 3);
}
