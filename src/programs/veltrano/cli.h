// The command line and its texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "run/aggregate.h"

extern const std::string_view USAGE_TEXT;    // four lines, no final newline
extern const std::string_view VERSION_TEXT;  // "veltrano <version>\n"

// What -h and --help print: the usage, the options, the rows the program
// accepts and its exit statuses; it ends with a newline.
extern const std::string_view HELP_TEXT;

// Exit statuses, after the BSD sysexits convention where it has one.
constexpr int EXIT_CANNOT_OPEN = 1;  // an input cannot be opened
constexpr int EXIT_USAGE = 2;        // the command line is wrong
// A row of the input does not have the row form, or its compressed data is
// damaged: the data error. A bad file is the user's to mend, not a
// failure of the platform.
constexpr int EXIT_MALFORMED = 65;
// Reading an input or writing the report failed, or a file became shorter
// while it was read: the input/output error.
constexpr int EXIT_IO = 74;

enum class Command { help, version, aggregate, usage_error };
enum class OutputFormat { text, json, csv };

struct CommandLine {
    Command command = Command::aggregate;
    std::vector<std::string> inputs;  // as given: "-" is standard input; never empty for aggregate
    unsigned threads = 0;             // 0: one per processor this process may run on
    OutputFormat format = OutputFormat::text;
    std::string error;  // Command::usage_error: what is wrong, one line
    bool no_file_named = false;  // inputs holds the default, measurements.txt
    bool skip_header = false;    // the first line of every input is a header
};

// Reads the options and the input paths (the bytes they are; none gives
// "measurements.txt"). "--" ends the options; any other argument that starts
// with "-" and is not an option, or an option with a bad value, is a usage
// error.
CommandLine parse_command_line(int argc, const char* const* argv);

// The message for the error of a failed run, one line or two, ending with a
// newline, and the exit status that goes with it. `names` are the inputs as
// given.
struct FailureReport {
    std::string message;
    int status;
};
// `unread_input` is what standard input is ("a pipe", "a file") when no file
// is named and it holds rows, perhaps, that the run did not read: a missing
// measurements.txt then says how to read it.
FailureReport failure_report(const Error& error, const std::vector<std::string>& names,
                             std::string_view unread_input = {});

// The message for a report that could not be written, e.g. to a closed pipe.
std::string write_failure_message(int error);
