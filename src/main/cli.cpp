#include "main/cli.h"

#include "driver/aggregate.h"
#include "driver/utf8.h"
#include "platform/fatal.h"
#include "main/version.h"

const std::string_view USAGE_TEXT =
    "usage: veltrano [<measurements.txt>]\n"
    "\n"
    "Reads `<station>;<temperature>` rows (default: ./measurements.txt) and prints\n"
    "{station=min/mean/max, ...} ordered by station name.";

const std::string_view VERSION_TEXT = "veltrano " VELTRANO_VERSION "\n";

const std::string_view HELP_TEXT =
    "usage: veltrano [<measurements.txt>]\n"
    "\n"
    "Reads `<station>;<temperature>` rows (default: ./measurements.txt) and prints\n"
    "{station=min/mean/max, ...} ordered by station name.\n"
    "\n"
    "A row is a station name (any bytes but ';' and newline), ';', a temperature\n"
    "d.d, dd.d, -d.d or -dd.d, and a newline or a carriage return and a newline;\n"
    "the last row may lack it.\n"
    "\n"
    "Exit status: 0 report printed; 1 the file cannot be opened; 65 a row is\n"
    "malformed (the message names its line; nothing is printed); 74 the file\n"
    "became shorter while it was read. A failure of the system aborts the program\n"
    "with a report on standard error.\n";

std::string truncation_message(const std::string& path) {
    return "veltrano: " + path + ": the file became shorter while it was being read; no report\n";
}

std::string quote_text(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    while (!text.empty()) {
        const Utf8Step step = decode_utf8_step(text);
        for (size_t k = 0; k < step.length; ++k) {
            const auto b = static_cast<unsigned char>(text[k]);
            if (b == '"' || b == '\\') {
                out += '\\';
                out += static_cast<char>(b);
            } else if (b == '\t') {
                out += "\\t";
            } else if (b == '\r') {
                out += "\\r";
            } else if (step.valid && (b >= 0x20 && b != 0x7F)) {
                out += static_cast<char>(b);
            } else {
                out += "\\x";
                out += hex[b >> 4];
                out += hex[b & 0xF];
            }
        }
        text.remove_prefix(step.length);
    }
    out += '"';
    return out;
}

std::string malformed_row_message(const std::string& path, const MalformedRow& row) {
    std::string message = "veltrano: " + path + ":" + std::to_string(row.line) + ": malformed row at byte " +
                          std::to_string(row.offset) + " (" + row.reason + "): " + quote_text(row.text) + "\n";
    if (!row.hint.empty()) message += "veltrano: " + row.hint + "\n";
    return message;
}

std::string quote_argument(std::string_view arg) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    while (!arg.empty()) {
        const Utf8Step step = decode_utf8_step(arg);
        for (size_t k = 0; k < step.length; ++k) {
            const auto b = static_cast<unsigned char>(arg[k]);
            if (step.valid) {
                out += static_cast<char>(b);
            } else {
                out += "\\x";
                out += hex[b >> 4];
                out += hex[b & 0xF];
            }
        }
        arg.remove_prefix(step.length);
    }
    out += '"';
    return out;
}

namespace {

std::string_view checked_argument(const char* const* argv, int index) {
    const std::string_view arg = argv[index];
    if (!is_valid_utf8(arg)) {
        FATAL_ERROR("argument " + std::to_string(index) + " is not valid UTF-8: " + quote_argument(arg));
    }
    return arg;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
    if (argc >= 1 && argv[0] != nullptr) checked_argument(argv, 0);
    if (argc < 2 || argv[1] == nullptr) return {Command::aggregate, "measurements.txt"};
    const std::string_view arg = checked_argument(argv, 1);
    if (arg == "-h" || arg == "--help") return {Command::help, {}};
    if (arg == "-V" || arg == "--version") return {Command::version, {}};
    return {Command::aggregate, std::string(arg)};
}
