/*
 * Builds one-line descriptions of system error numbers from the C library's message, the number
 * and, in the longer form, the symbolic name. Both public functions take the message from
 * system_message.
 */
#include "platform/os_error.h"

#include <cstring>

namespace {

// strerror_r has two signatures; this picks the message from either.
[[maybe_unused]] const char* message_of(int result, const char* buf) { return result == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* message_of(const char* result, const char*) { return result; }

std::string system_message(int err) {
    char buf[256];
    buf[0] = '\0';
    // The message may lie in buf, so it is copied into the returned string.
    return message_of(strerror_r(err, buf, sizeof buf), buf);
}

}  // namespace

std::string os_error_text(int err) {
    return system_message(err) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_description(int err) {
    const char* kind = strerrorname_np(err);
    return "os error " + std::to_string(err) + " (" + (kind != nullptr ? kind : "unknown kind") + "): " +
           system_message(err);
}
