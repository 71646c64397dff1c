// The texts of the operating system's errors, for messages and fatal reports.
#pragma once

#include <string>

// The system error text of an error number: the system's message, then
// " (os error <n>)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// A longer description naming the error's number, its kind and the system's
// message, e.g. "os error 19 (ENODEV): No such device".
std::string os_error_description(int err);
