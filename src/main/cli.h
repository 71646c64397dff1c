// The command line and its texts.
#pragma once

#include <string>
#include <string_view>

extern const std::string_view USAGE_TEXT;    // four lines, no final newline
extern const std::string_view VERSION_TEXT;  // "veltrano <version>\n"

// Exit status when the input file became shorter while it was read: the
// input/output error of the BSD sysexits convention.
constexpr int EXIT_TRUNCATED = 74;

// What the program says then: "veltrano: <path>: ..." and a newline.
std::string truncation_message(const std::string& path);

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
