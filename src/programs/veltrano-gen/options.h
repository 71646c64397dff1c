// veltrano-gen's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Beyond any disk: a guard against a mistyped exponent, not a real limit.
constexpr uint64_t MAX_ROWS = 1'000'000'000'000'000ULL;  // 1e15
// The most threads making rows: each holds a block of rows, up to 28 MB with
// the longest names, so that this bounds the memory they take together.
// (veltrano's bound on its workers, MAX_WORKERS, is another notion.)
constexpr unsigned MAX_ROW_THREADS = 256;

struct GenOptions {
    std::string output = "measurements.txt";
    uint64_t rows = 100'000'000;
    uint32_t stations = 0;  // 0: the whole built-in list
    uint64_t seed = 0;
    unsigned threads = 1;   // the processors this process may use unless given
};

// What the command line asks for: options to run with, or a text to print
// and an exit status (help and version: 0, on standard output; an error: 2,
// with the usage, on standard error).
struct CommandLineOutcome {
    std::optional<GenOptions> options;
    int exit_status = 0;
    std::string to_stdout;
    std::string to_stderr;
};
CommandLineOutcome parse_gen_command_line(int argc, const char* const* argv);

// A count written as digits with an optional fraction and exponent, such as
// "1000000000", "1e9" or "2.5e6", whose value is a whole number from 1 to
// `max`; nullopt for anything else (zero, a sign, a fraction left over, too
// large, not a number).
std::optional<uint64_t> parse_count(std::string_view text, uint64_t max);
