// veltrano: min/mean/max per weather station of a file of
// "<station>;<temperature>" rows, printed as one line.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "driver/report.h"
#include "driver/aggregate.h"
#include "platform/fatal.h"
#include "platform/os_error.h"
#include "platform/output.h"
#include "main/cli.h"
#include "platform/input_file.h"

namespace {

// Before anything else: a closed standard descriptor is opened on /dev/null
// (so that a later open never lands on 0, 1 or 2, and output to a closed
// stdout is discarded); a closed pipe must show as a write error, not kill the
// process silently.
void start_up() {
    set_thread_name("main");
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open returns the lowest free descriptor, which is fd.
            if (::open("/dev/null", O_RDWR) != fd) std::abort();
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    start_up();
    const CommandLine command_line = parse_command_line(argc, argv);
    switch (command_line.command) {
        case Command::help:
            print_to_stdout(HELP_TEXT);
            return 0;
        case Command::version:
            print_to_stdout(VERSION_TEXT);
            return 0;
        case Command::aggregate:
            break;
    }

    const int fd = open_input(command_line.input_path);
    if (fd < 0) {
        std::string message = "veltrano: " + command_line.input_path + ": " + os_error_text(-fd) + "\n\n";
        message += USAGE_TEXT;
        message += '\n';
        // Best effort: the status tells the failure even if stderr is gone.
        write_all(STDERR_FILENO, message.data(), message.size());
        return 1;
    }
    AggregateOptions options;
    options.truncation_message = truncation_message(command_line.input_path);
    options.truncation_status = EXIT_TRUNCATED;
    const AggregateResult result = aggregate_input(fd, options);
    if (result.truncated) {
        write_all(STDERR_FILENO, options.truncation_message.data(), options.truncation_message.size());
        return EXIT_TRUNCATED;
    }
    if (result.malformed) {
        const std::string message = malformed_row_message(command_line.input_path, *result.malformed);
        write_all(STDERR_FILENO, message.data(), message.size());
        return EXIT_MALFORMED;
    }
    write_report(result.totals, print_to_stdout);
    ::close(fd);
    return 0;
}
