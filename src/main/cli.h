// The command line and its texts.
#pragma once

#include <string>
#include <string_view>

extern const std::string_view USAGE_TEXT;    // four lines, no final newline
extern const std::string_view VERSION_TEXT;  // "veltrano <version>\n"

// What -h and --help print: the usage, the rows the program accepts and its
// exit statuses; it ends with a newline.
extern const std::string_view HELP_TEXT;

// Exit status when a row of the input does not have the row form: the data
// error of the BSD sysexits convention. A bad file is the user's to mend, not
// a failure of the platform, so it is an exit, not an abort.
constexpr int EXIT_MALFORMED = 65;

// Exit status when the input file became shorter while it was read: the
// input/output error of the BSD sysexits convention.
constexpr int EXIT_TRUNCATED = 74;

// What the program says then: "veltrano: <path>: ..." and a newline.
std::string truncation_message(const std::string& path);

// The message for the first malformed row of the input `path`, e.g.
// veltrano: m.txt:12: malformed row at byte 130 (no ';' before the line end): "Oslo 3.1"
// then a line with what to do, where there is something to say.
struct MalformedRow;
std::string malformed_row_message(const std::string& path, const MalformedRow& row);

// `text` in double quotes for a message: printable characters and valid
// UTF-8 as they are; '"' and '\' escaped; tab and carriage return as \t and
// \r; every other control byte and each byte of an ill-formed stretch as \xHH.
std::string quote_text(std::string_view text);

enum class Command { help, version, aggregate };

struct CommandLine {
    Command command = Command::aggregate;
    std::string input_path;  // for Command::aggregate
};

// Interprets argument 1 only: "-h"/"--help", "-V"/"--version", otherwise the
// input path (default "measurements.txt"). Arguments 0 and 1 must be valid
// UTF-8; one that is not is a fatal error that shows it quoted, each invalid
// byte as \xHH. Later arguments are never looked at.
CommandLine parse_command_line(int argc, const char* const* argv);

// `arg` in double quotes, each byte of an ill-formed stretch as \xHH.
std::string quote_argument(std::string_view arg);
