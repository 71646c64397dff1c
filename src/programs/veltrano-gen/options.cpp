/*
 * Turns the command line into a CommandLineOutcome: either filled options or the text and exit
 * status to end with. CLI11 does the parsing, but counts first pass through count_check, which
 * uses parse_count to rewrite forms such as 1e6 as plain digits. Help, version and errors leave
 * the parser as exceptions and are collected as strings, so nothing is printed here. The thread
 * default is set before the parse and the station default after it.
 */
#include "programs/veltrano-gen/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <sstream>

#include "programs/veltrano-gen/progress.h"
#include "programs/veltrano-gen/stations.h"
#include "programs/version.h"
#include "platform/processors.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Converts a count in place to plain digits for CLI11, or says what is wrong.
CLI::Validator count_check(uint64_t max) {
    // CLI11 takes an empty result as success and any other string as the error message. max is
    // captured by value because the validator outlives this call.
    return CLI::Validator(
        [max](std::string& text) -> std::string {
            const std::optional<uint64_t> value = parse_count(text, max);
            if (!value) {
                return "expected a whole number from 1 to " + group_thousands(max) +
                       " (such as 1000000 or 1e6), not '" + text + "'";
            }
            // The rewrite reaches the conversion because the options attach this with transform();
            // check() would discard it.
            text = std::to_string(*value);
            return {};
        },
        "");
}

constexpr const char* USAGE = "Usage: veltrano-gen [-o FILE|-] [-n N] [--stations K] [--seed S] [--threads T]";

// The help with USAGE for CLI11's usage line, which would only say
// "[OPTIONS]": the line that an option error also prints.
class GenFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App*, std::string) const override { return "\n" + std::string(USAGE) + "\n"; }
};

constexpr const char* DESCRIPTION =
    "Writes a file of weather-station rows, \"<station>;<temperature>\" with a temperature\n"
    "from -99.9 to 99.9 and one decimal, for veltrano to read.";

constexpr const char* FOOTER =
    "Each row names a station picked uniformly at random and a temperature drawn from a\n"
    "normal distribution around the station's annual mean (standard deviation 10 degrees),\n"
    "rounded to tenths. The built-in stations are real places; --stations K takes K of them\n"
    "evenly spaced through the list, or, above its size, adds synthetic names of 1 to 100\n"
    "bytes. The same options and seed give the same bytes whatever the number of threads.\n"
    "A file is written under a temporary name beside it and renamed when complete. Standard\n"
    "output (-o -), a descriptor such as /dev/stdout, a device and a pipe are written directly.";

}  // namespace

// The digits are gathered without their point and the power of ten is kept beside them, so the
// arithmetic is exact, in integers. "1.5e3" gives digits 15 and scale -1 + 3 = 2, hence 1500.
std::optional<uint64_t> parse_count(std::string_view text, uint64_t max) {
    // value = digits * 10^scale
    std::string digits;
    int scale = 0;
    size_t i = 0;
    while (i < text.size() && is_digit(text[i])) digits += text[i++];
    if (digits.empty()) return std::nullopt;
    if (i < text.size() && text[i] == '.') {
        const size_t first = ++i;
        while (i < text.size() && is_digit(text[i])) {
            digits += text[i++];
            --scale;
        }
        if (i == first) return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && text[i] == '+') ++i;
        const size_t first = i;
        // Capped after each digit below, so that a long exponent cannot overflow the int.
        int exponent = 0;
        while (i < text.size() && is_digit(text[i])) exponent = std::min(exponent * 10 + (text[i++] - '0'), 1000);
        if (i == first) return std::nullopt;
        scale += exponent;
    }
    if (i != text.size()) return std::nullopt;
    // Trailing zeros of the fraction go; the integer part keeps the digits
    // non-empty.
    while (scale < 0 && digits.back() == '0') {
        digits.pop_back();
        ++scale;
    }
    // "2.50" arrives here as 25 with scale -1 and is refused; "2.50e1" arrives as 25 with scale 0
    // and passes.
    if (scale < 0) return std::nullopt;  // a fraction is left
    uint64_t value = 0;
    for (const char c : digits) {
        const auto d = static_cast<uint64_t>(c - '0');
        // Tests value * 10 + d against max before computing it. With max 100 and value 10, d = 0
        // passes, while d = 1 is refused because 99 / 10 is 9.
        if (value > (max - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    // Zero stays zero whatever the exponent, so the loop skips it and the check after it refuses
    // it.
    for (; scale > 0 && value != 0; --scale) {
        if (value > max / 10) return std::nullopt;
        value *= 10;
    }
    if (value == 0) return std::nullopt;
    return value;
}

CommandLineOutcome parse_gen_command_line(int argc, const char* const* argv) {
    // CLI11 holds references to these fields and writes them during the parse, so they must
    // outlive it and are copied out only afterwards.
    GenOptions options;
    options.threads = std::min(available_processors(), MAX_ROW_THREADS);

    CLI::App app(DESCRIPTION, "veltrano-gen");
    app.footer(FOOTER);
    app.set_version_flag("-V,--version", "veltrano-gen " VELTRANO_VERSION);
    app.formatter(std::make_shared<GenFormatter>());
    app.add_option("-o,--output", options.output, "The file to write, or - for standard output")
        ->type_name("FILE")
        ->capture_default_str()->check([](const std::string& path) {
        return path.empty() ? std::string("the output path is empty") : std::string();
    });
    app.add_option("-n,--rows", options.rows, "How many rows to write, such as 1000000000 or 1e9")
        ->type_name("N")
        ->capture_default_str()
        ->transform(count_check(MAX_ROWS));
    app.add_option("--stations", options.stations,
                   "How many stations (default: the built-in list, " + std::to_string(builtin_stations().size()) + ")")
        ->type_name("K")
        ->transform(count_check(MAX_STATIONS));
    app.add_option("--seed", options.seed, "Seed of the random rows: another seed, another file")
        ->type_name("S")
        ->capture_default_str();
    app.add_option("--threads", options.threads, "Threads making rows (default: the processors this process may use)")
        ->type_name("T")
        ->check(CLI::Range(1u, MAX_ROW_THREADS));
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return "veltrano-gen: " + std::string(e.what()) + "\n" + USAGE + "\n";
    });

    CommandLineOutcome outcome;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        const int status = app.exit(e, out, err);
        // Help and version also arrive as ParseError, with status 0; CLI11's various error codes
        // all become 2.
        outcome.exit_status = status == 0 ? 0 : 2;
        outcome.to_stdout = out.str();
        outcome.to_stderr = err.str();
        return outcome;
    }
    // count_check refuses a typed 0, so 0 here means that --stations was not given.
    if (options.stations == 0) options.stations = static_cast<uint32_t>(builtin_stations().size());
    outcome.options = options;
    return outcome;
}
