/*
 * Turns the command line into a CommandLine, and a failed run into the message and exit status it
 * ends with. Parsing goes through three stages: a scan of the raw arguments for forms the parser
 * would accept too loosely, then CLI11 with validators for the option values, then a check for
 * repeated options. The first stage to find something wrong sets the error text, which makes the
 * command a usage error. Reporting is separate: it maps each kind of Error to text, using the list
 * of input names to say which file is meant.
 */
#include "programs/veltrano/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "results/utf8.h"
#include "engine/row_parser.h"
#include "programs/version.h"
#include "platform/fatal.h"
#include "platform/os_error.h"

// The usage text opens the help text too; one literal serves both.
#define VELTRANO_USAGE                                                                      \
    "usage: veltrano [-t N] [--format text|json|csv] [--skip-header] [FILE...]\n"           \
    "\n"                                                                                    \
    "Reads `<station>;<temperature>` rows (default: ./measurements.txt, - for standard\n"   \
    "input) and prints {station=min/mean/max, ...} ordered by station name."

// Ends without a newline, so whoever prints it adds one, as failure_report does.
const std::string_view USAGE_TEXT = VELTRANO_USAGE;

const std::string_view VERSION_TEXT = "veltrano " VELTRANO_VERSION "\n";

const std::string_view HELP_TEXT =
    VELTRANO_USAGE
    "\n"
    "\n"
    "Several files make one report. A file named - is standard input; write ./- for\n"
    "a file of that name, and ./-x or -- -x for a file whose name starts with -.\n"
    "Files that cannot be opened are named before any row is read; of malformed\n"
    "rows, the first in the order the files are given.\n"
    "\n"
    "Options:\n"
    "  -t, --threads N   workers, 1 to 1024 (default: the processors this process may\n"
    "                    run on, as its CPU affinity and cgroup CPU quota allow)\n"
    "  --format FORMAT   text: the one-line report (the default); json: an array of\n"
    "                    {\"station\", \"min\", \"mean\", \"max\", \"count\", \"sum\"}; csv: the\n"
    "                    header station,min,mean,max,count,sum and a row per station\n"
    "  --skip-header     skip the first line of every file, a header such as\n"
    "                    station;temperature (line numbers still count it)\n"
    "  -h, --help        print this help and exit\n"
    "  -V, --version     print the version and exit\n"
    "\n"
    "A row is a station name (any bytes but ';' and newline), ';', a temperature\n"
    "d.d, dd.d, -d.d or -dd.d, and a newline or a carriage return and a newline;\n"
    "the last row of a file may lack it. A row has at most 2097152 bytes before its\n"
    "newline. A UTF-8 byte-order mark at the start of a file is skipped.\n"
    "\n"
    "A file (or standard input) compressed with gzip (one member or several), zstd\n"
    "(one frame or several), xz or bzip2 is read as it is decompressed; its rows\n"
    "follow the same rules. It counts as compressed when it starts with the\n"
    "format's magic bytes and its first line is not a row.\n"
    "\n"
    "Exit status: 0 report printed; 1 a file cannot be opened; 2 the command line is\n"
    "wrong; 65 a row is malformed or compressed data is damaged (the message names\n"
    "the file and the row's line, or what is damaged; nothing is printed); 71 the\n"
    "system gives no memory or no thread; 74 reading a file or writing the report\n"
    "failed, or a file became shorter while it was read.\n";

// The help text spells the number out by hand, so a change of the constant stops the build here
// until both agree.
static_assert(MAX_ROW_BYTES == 2097152, "the help text states the bound");

namespace {

// The largest number of workers: far beyond any processor count that pays,
// small enough that a typo cannot ask for a million threads. (veltrano-gen's
// bound on its threads, MAX_ROW_THREADS, is another: what their row blocks
// hold in memory.)
constexpr unsigned MAX_WORKERS = 1024;

// Changes an ASCII capital only; text that starts with '-' or with a byte of a UTF-8 sequence
// comes back as it is.
std::string lower_first(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// A name for a message: standard input for "-".
std::string input_name(const std::vector<std::string>& names, size_t index) {
    // failure_report asks for a name before it looks at the kind of error, so an index outside the
    // list must give some text rather than read past the end.
    if (index >= names.size()) return "?";
    return names[index] == "-" ? std::string("standard input") : display_path(names[index]);
}

// The options that take a value, and what that value must be.
struct ValueOption {
    std::string_view short_name;  // empty: none
    std::string_view name;
    std::string_view takes;
};
// The third field follows the word "takes" in messages, so it has to read on from there.
constexpr ValueOption THREADS{"-t", "--threads", "a whole number of workers from 1 to 1024"};
constexpr ValueOption FORMAT{"", "--format", "text, json or csv"};
// Both scans of the raw arguments walk this list. An option with a value that is missing here
// would have its value examined as an argument of its own.
constexpr ValueOption VALUE_OPTIONS[] = {THREADS, FORMAT};
constexpr std::string_view FLAGS[] = {"-h", "--help", "-V", "--version", "--skip-header"};
// HELP_TEXT spells out the same bound, so it has to change along with this one.
static_assert(MAX_WORKERS == 1024, "THREADS states the bound");

// substr cuts the count to what is there, so a text shorter than the prefix compares unequal
// instead of failing. An empty prefix matches everything.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// What is wrong with a bad value, after the option's name and ": ", as the
// parser puts it: "takes text, json or csv, not 'xml'".
std::string bad_value(const ValueOption& option, std::string_view value) {
    return "takes " + std::string(option.takes) + ", not '" + display_path(value) + "'";
}

// What the parser would read too loosely, or reads with a message of its
// own: "--threads=" with nothing after '=' (the parser takes the next
// argument for its value), a value option last with no value, and
// "--help=0" or "--version=false" (read as "not asked for", and the run goes
// on). Empty when there is none.
std::string loose_argument(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // What follows "--" is a file name, whatever it looks like.
        if (arg == "--") break;
        for (const ValueOption& option : VALUE_OPTIONS) {
            if (arg == option.name || (!option.short_name.empty() && arg == option.short_name)) {
                // For "veltrano -t" i is 1 and argc is 2, so the value is missing. The message
                // uses the long name even when the short one was typed.
                if (i + 1 == argc) {
                    return std::string(option.name) + ": takes " + std::string(option.takes) + ", and none is given";
                }
                // Steps over the value so that it is not taken for an option. `arg` still holds
                // the option itself for the tests left in this round.
                ++i;  // its value
            } else if (arg == std::string(option.name) + "=") {
                // Only the bare "--format=" ends up here; "--format=xml" is left to the validator.
                return std::string(option.name) + ": " + bad_value(option, "");
            }
        }
        for (const std::string_view flag : FLAGS) {
            // The short flags in the list are passed over. For "--help=0" the text after the
            // flag's 6 characters and the '=' is "0".
            if (starts_with(flag, "--") && starts_with(arg, std::string(flag) + "=")) {
                return std::string(flag) + ": takes no value, not '" + display_path(arg.substr(flag.size() + 1)) + "'";
            }
        }
    }
    return {};
}

// The first argument that looks like an option and is none of ours, for a
// clearer message than the parser's (which reads "-help" as "-h" followed by
// "-elp"); empty when there is none.
std::string first_unknown_option(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        // A lone "-" is standard input, not an option.
        bool ours = arg == "-" || std::find(std::begin(FLAGS), std::end(FLAGS), arg) != std::end(FLAGS);
        for (const ValueOption& option : VALUE_OPTIONS) {
            if (arg == option.name || (!option.short_name.empty() && arg == option.short_name)) {
                ++i;  // its value
                ours = true;
            }
            // The test for an empty short name matters: --format has none, and an empty prefix
            // would match "-help" and make it pass as known.
            const bool joined_value = !option.short_name.empty() && arg.size() > 2 &&
                                      starts_with(arg, option.short_name) && arg[2] != '-';  // "-t4"
            ours = ours || joined_value || starts_with(arg, std::string(option.name) + "=");
        }
        if (!ours && arg.size() > 1 && arg[0] == '-') return std::string(arg);
    }
    return {};
}

}  // namespace

// An error outranks --help and --version, and returns before the format and the default input are
// filled in.
CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine line;
    CLI::App app("veltrano", "veltrano");
    // Help and version are the program's own texts, not CLI11's.
    app.set_help_flag();
    bool help = false;
    bool version = false;
    // Keeps this value when --format is not given.
    std::string format = "text";
    app.add_flag("-h,--help", help);
    app.add_flag("-V,--version", version);
    app.add_flag("--skip-header", line.skip_header);
    // Decimal digits, in range: the parser would also read "0x10" and "+4",
    // and "010" as octal.
    CLI::Option* const threads =
        app.add_option("-t,--threads", line.threads)
            ->type_name("N")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
            ->transform(CLI::Validator(
                [](std::string& text) -> std::string {
                    // The empty text has to be refused first: it holds no character that is not a
                    // digit, and size() - 1 below would wrap around.
                    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
                        return bad_value(THREADS, text);
                    }
                    // Strips leading zeros but keeps at least one digit: "010" becomes "10", while
                    // "000" finds no other digit, starts at its last index, 2, and becomes "0",
                    // which the range then refuses.
                    std::string number = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
                    // A CLI11 validator returns an empty string for a good value. The message
                    // quotes what was typed, zeros included.
                    if (!CLI::Range(1u, MAX_WORKERS)(number).empty()) return bad_value(THREADS, text);
                    // Replaces the text the parser converts, so "010" means 10 workers and not 8.
                    text = number;
                    return {};
                },
                ""));
    CLI::Option* const format_option =
        app.add_option("--format", format)
            ->type_name("FORMAT")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    // The comparison is exact, so "JSON" is refused.
                    return text == "text" || text == "json" || text == "csv" ? std::string() : bad_value(FORMAT, text);
                },
                ""));
    app.add_option("files", line.inputs)->type_name("FILE");
    line.error = loose_argument(argc, argv);
    if (line.error.empty()) {
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError& e) {
            // Looked for only once the parser has failed, so this scan chooses the wording and
            // never rejects a line the parser accepts.
            const std::string unknown = first_unknown_option(argc, argv);
            line.error = unknown.empty() ? lower_first(e.what()) : "unknown option " + quote_text(unknown);
        }
    }
    // TakeLast lets the parser accept repeats, which leaves them to be counted here: "-t 2
    // --threads 4" counts as two of one option.
    for (const CLI::Option* option : {threads, format_option}) {
        if (line.error.empty() && option->count() > 1) line.error = option->get_name() + ": given more than once";
    }
    if (!line.error.empty()) {
        line.command = Command::usage_error;
        return line;
    }
    // With both flags given, help wins.
    if (help) {
        line.command = Command::help;
    } else if (version) {
        line.command = Command::version;
    }
    // The validator has let only three values through, so what is neither json nor csv is text.
    line.format = format == "json" ? OutputFormat::json : format == "csv" ? OutputFormat::csv : OutputFormat::text;
    // Must be read before the default name is added, after which the list is never empty.
    line.no_file_named = line.inputs.empty();
    if (line.no_file_named) line.inputs.push_back("measurements.txt");
    return line;
}

// Every message ends with a newline and can hold several lines.
FailureReport failure_report(const Error& error, const std::vector<std::string>& names,
                             std::string_view unread_input) {
    const std::string where = "veltrano: " + input_name(names, error.input()) + ": ";
    switch (error.kind) {
        // The one failure that also prints the usage, after a blank line. The hint about standard
        // input appears only when the file does not exist and `unread_input` has something to say.
        case ErrorKind::open: {
            // "zcat m.gz | veltrano", the "-" forgotten.
            const std::string forgotten_dash =
                unread_input.empty() || error.os_error != ENOENT
                    ? std::string()
                    : "veltrano: standard input is " + std::string(unread_input) + ": to read it, name it as -\n";
            return {where + os_error_text(error.os_error) + "\n" + forgotten_dash + "\n" + std::string(USAGE_TEXT) +
                        "\n",
                    EXIT_CANNOT_OPEN};
        }
        case ErrorKind::read: return {where + "failed reading: " + os_error_text(error.os_error) + "\n", EXIT_IO};
        case ErrorKind::truncated:
            return {where + "the file became shorter while it was being read; no report\n", EXIT_IO};
        case ErrorKind::malformed: {
            // Built without `where`, since the line number goes between the name and the colon, as
            // in "veltrano: a.txt:3: malformed row at byte 7".
            std::string message = "veltrano: " + input_name(names, error.input()) + ":" + std::to_string(error.line) +
                                  ": malformed row at byte " + std::to_string(error.offset) + " (" +
                                  fault_reason(error.fault, error.byte) + "): " + quote_text(error.text) + "\n";
            if (const std::string_view hint = fault_hint(error.fault); !hint.empty()) {
                message += "veltrano: " + std::string(hint) + "\n";
            }
            if (error.header_like) message += "veltrano: if the first line is a header, skip it with --skip-header\n";
            return {message, EXIT_MALFORMED};
        }
        // Here `error.text` is the message itself, while for a malformed row it is quoted as data.
        case ErrorKind::damaged: return {where + error.text + "\n", EXIT_MALFORMED};
        // Concerns the whole run, so no input is named.
        case ErrorKind::no_threads:
            return {"veltrano: no worker thread could start: " + os_error_text(error.os_error) + "\n", EXIT_SYSTEM};
        case ErrorKind::too_many_rows:
            return {"veltrano: a station has more than " + std::to_string(MAX_STATION_ROWS) +
                        " rows, more than its 64-bit sum keeps exact; no report\n",
                    EXIT_MALFORMED};
        // These kinds have no message and lead to the internal error below. Listing them instead
        // of using a default label lets a compiler warn about a new kind left out.
        case ErrorKind::range_past_end:
        case ErrorKind::size_changed:
        case ErrorKind::compressed:
        case ErrorKind::cancelled: break;
    }
    // No return follows, so this call must not come back.
    internal_error("no message for this failure");
}

// Takes a bare error number rather than an Error, so the exit status is left to the caller.
std::string write_failure_message(int error) { return "veltrano: failed printing to stdout: " + os_error_text(error) + "\n"; }
