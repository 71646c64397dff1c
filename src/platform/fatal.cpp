#include "platform/fatal.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/output.h"

namespace {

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
// its report and ends the process; any other that fails meanwhile (two
// workers whose tables cannot be allocated, say) waits for that end, writing
// nothing.
std::atomic<bool> ending{false};

void write_report_once(iovec* parts, int count) {
    if (ending.exchange(true)) {
        for (;;) ::pause();
    }
    // Best effort: the status tells the failure whatever the write did.
    (void)write_all(STDERR_FILENO, parts, count);
}

iovec io(const char* p, size_t n) { return iovec{const_cast<char*>(p), n}; }
iovec io(std::string_view s) { return io(s.data(), s.size()); }

}  // namespace

void internal_error(std::string_view reason) { throw InternalError(std::string(reason)); }

void allocation_failed(size_t bytes) { throw AllocationFailure(bytes); }

void abort_internal_error(std::string_view reason) {
    iovec parts[] = {io("veltrano: internal error: "), io(reason), io("\n")};
    write_report_once(parts, 3);
    std::abort();
}

void write_allocation_failure(size_t bytes) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* first = format_decimal(bytes, end);
    iovec parts[] = {
        io("memory allocation of "), io(first, static_cast<size_t>(end - first)), io(" bytes failed\n"),
    };
    write_report_once(parts, 3);
}
