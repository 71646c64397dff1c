#include "main/cli.h"

#include "driver/utf8.h"
#include "engine/fatal.h"
#include "main/version.h"

const std::string_view USAGE_TEXT =
    "usage: veltrano [<measurements.txt>]\n"
    "\n"
    "Reads `<station>;<temperature>` rows (default: ./measurements.txt) and prints\n"
    "{station=min/mean/max, ...} sorted by station name, like the Tamsel reference.";

const std::string_view VERSION_TEXT = "veltrano " VELTRANO_VERSION "\n";

std::string truncation_message(const std::string& path) {
    return "veltrano: " + path + ": the file became shorter while it was being read; no report\n";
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
