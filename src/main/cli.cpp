/*
 * Turns the command line into a CommandLine and a failed run into the message and exit status the
 * user sees. CLI11 splits the arguments, validators given to it word the errors about values, and
 * when it throws, the arguments are scanned a second time for an unknown option to name. A failed
 * run carries only an index for its input, so failure_report needs the names in the order that
 * index counts. File names and row text in its messages are escaped first, which keeps control
 * bytes and broken UTF-8 off the terminal. The texts are returned to the caller, not printed, and
 * no state is kept between calls.
 */
#include "main/cli.h"

#include <CLI/CLI.hpp>

#include "driver/utf8.h"
#include "engine/row_parser.h"
#include "main/version.h"
#include "platform/fatal.h"
#include "platform/os_error.h"

// Has no newline at its end, unlike the help and version texts: failure_report adds one when it
// appends this to its message.
const std::string_view USAGE_TEXT =
    "usage: veltrano [-t N] [--format text|json|csv] [FILE...]\n"
    "\n"
    "Reads `<station>;<temperature>` rows (default: ./measurements.txt, - for standard\n"
    "input) and prints {station=min/mean/max, ...} ordered by station name.";

// The pieces are joined at compile time, so VELTRANO_VERSION has to be a macro that expands to a
// string literal.
const std::string_view VERSION_TEXT = "veltrano " VELTRANO_VERSION "\n";

// Opens with the same lines as USAGE_TEXT, and its "1 to 1024" repeats MAX_THREADS by hand. No
// check ties either to its source, so change them together.
const std::string_view HELP_TEXT =
    "usage: veltrano [-t N] [--format text|json|csv] [FILE...]\n"
    "\n"
    "Reads `<station>;<temperature>` rows (default: ./measurements.txt, - for standard\n"
    "input) and prints {station=min/mean/max, ...} ordered by station name.\n"
    "\n"
    "Several files make one report. A file named - is standard input; write ./- for\n"
    "a file of that name, and ./-x or -- -x for a file whose name starts with -.\n"
    "\n"
    "Options:\n"
    "  -t, --threads N   workers, 1 to 1024 (default: the processors this process may\n"
    "                    run on, as its CPU affinity and cgroup CPU quota allow)\n"
    "  --format FORMAT   text: the one-line report (the default); json: an array of\n"
    "                    {\"station\", \"min\", \"mean\", \"max\", \"count\", \"sum\"}; csv: the\n"
    "                    header station,min,mean,max,count,sum and a row per station\n"
    "  -h, --help        print this help and exit\n"
    "  -V, --version     print the version and exit\n"
    "\n"
    "A row is a station name (any bytes but ';' and newline), ';', a temperature\n"
    "d.d, dd.d, -d.d or -dd.d, and a newline or a carriage return and a newline;\n"
    "the last row of a file may lack it. A row has at most 2097152 bytes before its\n"
    "newline. A UTF-8 byte-order mark at the start of a file is skipped.\n"
    "\n"
    "Exit status: 0 report printed; 1 a file cannot be opened; 2 the command line is\n"
    "wrong; 65 a row is malformed or a file is compressed (the message names the\n"
    "row's file and line, or how to read the file; nothing is printed); 71 the\n"
    "system gives no memory or no thread; 74 reading a file or writing the report\n"
    "failed, or a file became shorter while it was read.\n";

static_assert(MAX_ROW_BYTES == 2097152, "the help text states the bound");

namespace {

constexpr char HEX[] = "0123456789ABCDEF";

// Always two digits, high half first: byte 0x1B has halves 1 and 11 and becomes \x1B. The
// parameter is unsigned because a negative char would index outside HEX.
void append_hex_byte(std::string& out, unsigned char b) {
    out += "\\x";
    out += HEX[b >> 4];
    out += HEX[b & 0xF];
}

// The largest number of workers: far beyond any processor count that pays,
// small enough that a typo cannot ask for a million threads.
constexpr unsigned MAX_THREADS = 1024;

// Lets a message that starts with a capital follow a prefix. Only ASCII A to Z changes, whatever
// the locale; empty text comes back empty.
std::string lower_first(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// A name for a message: standard input for "-".
std::string input_name(const std::vector<std::string>& names, size_t index) {
    // failure_report builds its prefix before it looks at the kind of failure, even for kinds that
    // do not use it, so an index past the names must still give some text.
    if (index >= names.size()) return "?";
    return names[index] == "-" ? std::string("standard input") : display_path(names[index]);
}

// `text` as one word of a POSIX shell command: as it is when it holds only
// characters no shell treats specially, else in single quotes.
std::string shell_word(const std::string& text) {
    // Empty text has no special character either, but bare it would vanish from the command, so it
    // is quoted as ''.
    const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789_./-+,:@%=") == std::string::npos;
    if (plain) return text;
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // written, and a new one opened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The command that decompresses a file of each format to standard output.
std::string_view decompressor(std::string_view format) {
    if (format == "gzip") return "zcat";
    if (format == "zstd") return "zstdcat";
    if (format == "xz") return "xzcat";
    if (format == "bzip2") return "bzcat";
    // cat passes its input on unchanged, so the suggested pipeline stays well formed for a format
    // not listed here.
    return "cat";
}

// The first argument that looks like an option and is none of ours, for a
// clearer message than the parser's (which reads "-help" as "-h" followed by
// "-elp"); empty when there is none.
std::string first_unknown_option(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // What follows -- is a file name, even when it starts with a dash.
        if (arg == "--") break;
        if (arg == "-t" || arg == "--threads" || arg == "--format") {
            // Skipped so that a value such as -5 is not taken for an option. When the value is
            // missing, i moves past argc and the loop ends.
            ++i;  // its value
            continue;
        }
        // Accepts the joined forms too: -t8 is ours, while -t-8 and -help are not. An option added
        // to parse_command_line must also be added here, or any parse error would report it as
        // unknown.
        const bool ours = arg == "-" || arg == "-h" || arg == "--help" || arg == "-V" || arg == "--version" ||
                          arg.rfind("--threads=", 0) == 0 || arg.rfind("--format=", 0) == 0 ||
                          (arg.size() > 2 && arg.rfind("-t", 0) == 0 && arg[2] != '-');
        if (!ours && arg.size() > 1 && arg[0] == '-') return std::string(arg);
    }
    return {};
}

}  // namespace

// Works a whole UTF-8 step at a time, because a byte above 0x7F can only be judged with its
// neighbours: é stays as it is, a lone 0xE9 becomes \xE9. The loop relies on each step being at
// least one byte long and no longer than what is left.
std::string display_path(std::string_view path) {
    std::string out;
    while (!path.empty()) {
        const Utf8Step step = decode_utf8_step(path);
        for (size_t k = 0; k < step.length; ++k) {
            const auto b = static_cast<unsigned char>(path[k]);
            if (step.valid && b >= 0x20 && b != 0x7F) {
                out += static_cast<char>(b);
            } else {
                append_hex_byte(out, b);
            }
        }
        path.remove_prefix(step.length);
    }
    return out;
}

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const Utf8Step step = decode_utf8_step(text);
        for (size_t k = 0; k < step.length; ++k) {
            const auto b = static_cast<unsigned char>(text[k]);
            // Tested before validity, which is harmless: these are ASCII bytes, and none occurs
            // inside a longer UTF-8 sequence. Escaping the backslash keeps a literal \t in the row
            // distinct from a tab.
            if (b == '"' || b == '\\') {
                out += '\\';
                out += static_cast<char>(b);
            } else if (b == '\t') {
                out += "\\t";
            } else if (b == '\r') {
                out += "\\r";
            } else if (step.valid && (b >= 0x20 && b != 0x7F)) {
                // A newline has no short form above, so it fails this test and appears as \x0A.
                out += static_cast<char>(b);
            } else {
                append_hex_byte(out, b);
            }
        }
        text.remove_prefix(step.length);
    }
    out += '"';
    return out;
}

CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine line;
    CLI::App app("veltrano", "veltrano");
    // Help and version are the program's own texts, not CLI11's.
    app.set_help_flag();
    bool help = false;
    bool version = false;
    std::string format = "text";
    // Plain flags: CLI11 only records them, and the command is chosen after the parse. A bad value
    // elsewhere is therefore a usage error even beside -h.
    app.add_flag("-h,--help", help);
    app.add_flag("-V,--version", version);
    app.add_option("-t,--threads", line.threads)
        ->type_name("N")
        ->transform(CLI::Validator(
            [](std::string& text) -> std::string {
                unsigned long long n = 0;
                // At most four characters, so a valid n stays below 10000. Longer or non-digit
                // text still runs through the loop, where n may wrap, but digits is then false and
                // n is not used.
                bool digits = !text.empty() && text.size() <= 4;
                for (const char c : text) {
                    digits = digits && c >= '0' && c <= '9';
                    n = n * 10 + static_cast<unsigned>(c - '0');
                }
                // CLI11 takes a non-empty return as the error and an empty one as success. 1024
                // passes, 1025 fails on the bound, and 12345 on its length.
                if (!digits || n < 1 || n > MAX_THREADS) {
                    return "takes a whole number of workers from 1 to " + std::to_string(MAX_THREADS) + ", not '" +
                           text + "'";
                }
                return {};
            },
            ""));
    app.add_option("--format", format)->type_name("FORMAT")->transform(CLI::Validator(
        [](std::string& text) -> std::string {
            if (text == "text" || text == "json" || text == "csv") return {};
            return "takes text, json or csv, not '" + text + "'";
        },
        ""));
    app.add_option("files", line.inputs)->type_name("FILE");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // The default file is not filled in on this path; the caller gets the command and the
        // error.
        line.command = Command::usage_error;
        const std::string unknown = first_unknown_option(argc, argv);
        line.error = unknown.empty() ? lower_first(e.what()) : "unknown option " + quote_text(unknown);
        return line;
    }
    // Help wins when both flags are given.
    if (help) {
        line.command = Command::help;
    } else if (version) {
        line.command = Command::version;
    }
    // The validator let through only three words, so the last branch means text.
    line.format = format == "json" ? OutputFormat::json : format == "csv" ? OutputFormat::csv : OutputFormat::text;
    if (line.inputs.empty()) line.inputs.push_back("measurements.txt");
    return line;
}

// Each message ends in a newline and comes with its exit status. A malformed failure must have
// result.malformed set, since it is dereferenced unchecked.
FailureReport failure_report(const AggregateResult& result, const std::vector<std::string>& names) {
    const std::string where = "veltrano: " + input_name(names, result.input) + ": ";
    switch (result.failure) {
        case Failure::none: break;
        case Failure::open:
            return {where + os_error_text(result.error) + "\n\n" + std::string(USAGE_TEXT) + "\n", EXIT_CANNOT_OPEN};
        case Failure::read: return {where + "failed reading: " + os_error_text(result.error) + "\n", EXIT_IO};
        case Failure::truncated:
            return {where + "the file became shorter while it was being read; no report\n", EXIT_IO};
        case Failure::malformed: {
            const MalformedRow& row = *result.malformed;
            std::string message = "veltrano: " + input_name(names, result.input) + ":" + std::to_string(row.line) +
                                  ": malformed row at byte " + std::to_string(row.offset) + " (" + row.reason +
                                  "): " + quote_text(row.text) + "\n";
            if (!row.hint.empty()) message += "veltrano: " + row.hint + "\n";
            return {message, EXIT_MALFORMED};
        }
        case Failure::compressed: {
            const std::string_view name = names[result.input];
            // For a gzip file "a b.gz" the suggestion reads zcat 'a b.gz' | veltrano -. Standard
            // input has no name to pass, so it reads ... | zcat | veltrano - instead.
            const std::string command = std::string(decompressor(result.compressed_format)) +
                                        (name == "-" ? "" : " " + shell_word(display_path(name)));
            return {where + "a " + result.compressed_format + "-compressed file, not rows of text\n" +
                        "veltrano: decompress it as it is read: " + (name == "-" ? "... | " : "") + command +
                        " | veltrano -\n",
                    EXIT_MALFORMED};
        }
        case Failure::no_threads:
            return {"veltrano: no worker thread could start: " + os_error_text(result.error) + "\n", EXIT_SYSTEM};
        case Failure::too_many_rows:
            return {"veltrano: a station has more than " + std::to_string(MAX_STATION_ROWS) +
                        " rows, more than its 64-bit sum keeps exact; no report\n",
                    EXIT_MALFORMED};
        // These kinds, like none, have no message here and end in the internal error below. No
        // return follows that call, so it must not come back.
        case Failure::range_past_end:
        case Failure::size_changed:
        case Failure::cancelled: break;
    }
    internal_error("no message for this failure");
}

// Names no input, because it is the output that failed.
std::string write_failure_message(int error) { return "veltrano: failed printing to stdout: " + os_error_text(error) + "\n"; }
