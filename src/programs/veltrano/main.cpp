// veltrano: min/mean/max per weather station of files of
// "<station>;<temperature>" rows, printed as one line, JSON or CSV.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "run/aggregate.h"
#include "results/report.h"
#include "results/report_formats.h"
#include "programs/fatal_exit.h"
#include "programs/veltrano/cli.h"
#include "platform/processors.h"
#include "platform/input_file.h"
#include "platform/output.h"

namespace {

// Before anything else: a closed standard descriptor is opened on /dev/null
// (so that a later open never lands on 0, 1 or 2, and output to a closed
// stdout is discarded); a closed pipe must show as a write error, not kill the
// process silently.
void start_up() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open returns the lowest free descriptor, which is fd.
            if (::open("/dev/null", O_RDWR) != fd) std::abort();
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
}

// What the process ends with when a mapped input shrinks, for each input:
// the report of a file read shorter than its size, which the signal handler
// writes.
void guard_truncations(const std::vector<std::string>& names) {
    std::vector<std::string> reports;
    int status = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        FailureReport report = failure_report(error_at(ErrorKind::truncated, chunk_place(i, 0)), names);
        reports.push_back(std::move(report.message));
        status = report.status;
    }
    set_truncation_reports(std::move(reports), status);
}

// Writes `text` to standard output; a failure is reported with its own
// message and status.
int print(std::string_view text) {
    if (const int err = write_all(STDOUT_FILENO, text.data(), text.size()); err != 0) {
        print_to_stderr(write_failure_message(err));
        return EXIT_IO;
    }
    return 0;
}

// What standard input is when no file is named and it may hold rows that
// the run does not read: a pipe or a file, not a terminal (nor /dev/null, a
// device, where a program run without input has its standard input).
std::string_view unread_input(const CommandLine& command_line) {
    struct stat st;
    if (!command_line.no_file_named || ::fstat(STDIN_FILENO, &st) != 0) return {};
    return S_ISFIFO(st.st_mode) ? "a pipe" : S_ISREG(st.st_mode) ? "a file" : "";
}

int run(int argc, char** argv) {
    const CommandLine command_line = parse_command_line(argc, argv);
    switch (command_line.command) {
        case Command::help: return print(HELP_TEXT);
        case Command::version: return print(VERSION_TEXT);
        case Command::usage_error:
            print_to_stderr("veltrano: " + command_line.error + "\n\n" + std::string(USAGE_TEXT) + "\n");
            return EXIT_USAGE;
        case Command::aggregate: break;
    }

    std::vector<InputSpec> inputs;
    for (const std::string& name : command_line.inputs) {
        inputs.push_back(name == "-" ? InputSpec::descriptor(STDIN_FILENO) : InputSpec::file(name));
    }
    AggregateOptions options;
    options.workers = command_line.threads;
    options.skip_header = command_line.skip_header;
    options.map = MapPolicy::when_guarded;
    guard_truncations(command_line.inputs);
    const AggregateResult result = aggregate_inputs(inputs, options);
    if (result.error) {
        const FailureReport report = failure_report(*result.error, command_line.inputs, unread_input(command_line));
        print_to_stderr(report.message);
        return report.status;
    }
    switch (command_line.format) {
        case OutputFormat::text: {
            // A piece at a time: the line of millions of stations is never
            // in memory whole.
            int status = 0;
            write_report(
                result.totals, [&status](std::string_view piece) { if (status == 0) status = print(piece); },
                options.workers == 0 ? available_processors() : options.workers);
            return status;
        }
        case OutputFormat::json: return print(format_json(result.totals));
        case OutputFormat::csv: return print(format_csv(result.totals));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    start_up();
    return ending_on_fatal([&] { return run(argc, argv); });
}
