/*
 * Ends the process with a message on standard error, or throws instead once throw_fatal_errors has
 * been called, and turns system error numbers into text. Both fatal paths build their message from
 * pieces on the stack and hand them to write_stderr, so that reporting takes no heap memory. The
 * thread name is kept per thread; the switch to throwing is shared by all threads.
 */
#include "engine/fatal.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <cstdlib>
#include <cstring>

namespace {

thread_local const char* current_thread_name = nullptr;
std::atomic<bool> fatal_errors_throw{false};

// Decimal digits of v into the end of buf; returns the first digit.
char* format_decimal(unsigned long long v, char* buf_end) {
    char* p = buf_end;
    // The test comes last so that 0 still gives one digit; 305 is stored as 5, 0, 3, from the end
    // backwards.
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return p;
}

iovec io(const char* p, size_t n) { return iovec{const_cast<char*>(p), n}; }
iovec io(std::string_view s) { return io(s.data(), s.size()); }

// Writes all pieces to standard error, continuing after partial writes and
// interruptions; gives up silently on any other error, since the caller is
// about to abort anyway.
void write_stderr(iovec* parts, int count) {
    while (count > 0) {
        ssize_t n = ::writev(STDERR_FILENO, parts, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        auto left = static_cast<size_t>(n);
        // Drops the pieces written whole, empty ones too, since 0 >= 0. With pieces of 5 and 8
        // bytes and 7 written, the first goes and the second resumes at its byte 2 with 6 left.
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
}

// strerror_r has two signatures; this picks the message from either.
[[maybe_unused]] const char* message_of(int result, const char* buf) { return result == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* message_of(const char* result, const char*) { return result; }

std::string system_message(int err) {
    char buf[256];
    // Leaves a valid empty string should strerror_r not write to the buffer.
    buf[0] = '\0';
    return message_of(strerror_r(err, buf, sizeof buf), buf);
}

}  // namespace

// Only the pointer is kept, so the text must outlive its use by this thread.
void set_thread_name(const char* name) { current_thread_name = name; }

void throw_fatal_errors() { fatal_errors_throw.store(true); }

void fatal_error_at(const char* file, int line, std::string_view reason) {
    if (fatal_errors_throw.load(std::memory_order_relaxed)) throw FatalError(std::string(reason));
    // The largest 64-bit value has 20 digits; no terminator is needed, as the piece carries its
    // length.
    char digits[24];
    char* end = digits + sizeof digits;
    char* first = format_decimal(static_cast<unsigned long long>(line), end);
    const char* name = current_thread_name != nullptr ? current_thread_name : "<unnamed>";
    iovec parts[] = {
        io("veltrano: fatal error in thread '"), io(name, std::strlen(name)), io("' at "),
        io(file, std::strlen(file)), io(":"), io(first, static_cast<size_t>(end - first)), io(":\n"),
        io(reason), io("\n"),
    };
    write_stderr(parts, static_cast<int>(sizeof parts / sizeof parts[0]));
    std::abort();
}

void allocation_failed(size_t bytes) {
    if (fatal_errors_throw.load(std::memory_order_relaxed)) throw std::bad_alloc();
    char digits[24];
    char* end = digits + sizeof digits;
    char* first = format_decimal(bytes, end);
    iovec parts[] = {
        io("memory allocation of "), io(first, static_cast<size_t>(end - first)), io(" bytes failed\n"),
    };
    write_stderr(parts, 3);
    std::abort();
}

std::string os_error_text(int err) {
    return system_message(err) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_description(int err) {
    // The symbolic name, such as ENOENT, or null for an unknown number.
    const char* kind = strerrorname_np(err);
    return "os error " + std::to_string(err) + " (" + (kind != nullptr ? kind : "unknown kind") + "): " +
           system_message(err);
}
