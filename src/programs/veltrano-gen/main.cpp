// veltrano-gen: writes a measurements file for veltrano, "<station>;<temperature>"
// rows, as large as asked, the same bytes for the same options and seed.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "programs/fatal_exit.h"
#include "platform/os_error.h"
#include "programs/veltrano-gen/options.h"
#include "programs/veltrano-gen/output_file.h"
#include "programs/veltrano-gen/progress.h"
#include "programs/veltrano-gen/rows.h"
#include "programs/veltrano-gen/stations.h"
#include "programs/veltrano-gen/writer.h"

namespace {

// How often the progress line is redrawn on a terminal.
constexpr int PROGRESS_INTERVAL_MS = 250;

// The signals that end a run early. They are blocked in every thread and
// read from a signalfd by the main thread, which then removes the unfinished
// file before exiting.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void print_stderr(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

class Terminal {
public:
    Terminal() : shown_(::isatty(STDERR_FILENO) == 1) {}
    bool shown() const { return shown_; }
    // No progress line from now on: the rows themselves go to a terminal
    // (-o - on a terminal), and the line would be drawn among them.
    void hide() { shown_ = false; }
    // Redraws the line in place (carriage return, text, erase to its end).
    void show(const std::string& text) const {
        if (shown_) print_stderr("\r" + text + "\x1b[K");
    }
    // Ends the progress line so that a message can follow on its own line.
    void end_line() const {
        if (shown_) print_stderr("\n");
    }

private:
    bool shown_;
};

int fail(const Terminal& terminal, const std::string& message) {
    terminal.end_line();
    print_stderr("veltrano-gen: " + message + "\n");
    return 1;
}

int run(const GenOptions& options) {
    Terminal terminal;

    const sigset_t signals = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Past a file size limit a write fails with EFBIG and is reported like
    // any other write error, instead of the signal killing the process with
    // the temporary file left behind.
    ::signal(SIGXFSZ, SIG_IGN);

    // First, so that a target that cannot be written fails at once, and so
    // that no descriptor of ours takes the place of a closed standard output
    // before -o - looks for it.
    std::optional<PendingFile> file;
    try {
        file.emplace(options.output);
    } catch (const OutputError& e) {
        return fail(terminal, e.what());
    }
    if (::isatty(file->fd()) == 1) terminal.hide();
    const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    const int done_fd = ::eventfd(0, EFD_CLOEXEC);
    if (signal_fd < 0 || done_fd < 0) return fail(terminal, "cannot set up signal handling: " + os_error_text(errno));

    const RowMaker maker(make_station_set(options.stations));
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    ParallelWriter writer(maker, options.rows, options.seed, options.threads, file->fd(), [done_fd] {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(done_fd, &one, sizeof one);
    });

    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
    for (;;) {
        terminal.show(progress_text(writer.rows_written(), options.rows, seconds()));
        const int ready = ::poll(fds, 2, terminal.shown() ? PROGRESS_INTERVAL_MS : -1);
        if (ready < 0 && errno != EINTR) return fail(terminal, "poll: " + os_error_text(errno));
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
            writer.stop();
            writer.join();
            const bool in_place = file->in_place();
            file->discard();
            const auto signo = static_cast<int>(info.ssi_signo);
            fail(terminal, std::string("interrupted by SIG") + sigabbrev_np(signo) + ": " + file->name() +
                               (in_place ? " was left incomplete" : " was not written"));
            return 128 + signo;
        }
        if (fds[1].revents & POLLIN) break;
    }
    writer.join();
    if (writer.error() != 0) return fail(terminal, OutputError("cannot write", file->name(), writer.error()).what());
    try {
        file->commit();
    } catch (const OutputError& e) {
        return fail(terminal, e.what());
    }
    terminal.show("wrote " + summary_text(writer.rows_written(), writer.bytes_written(), seconds()) + " to " +
                  file->name());
    terminal.end_line();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const CommandLineOutcome outcome = parse_gen_command_line(argc, argv);
    std::fputs(outcome.to_stdout.c_str(), stdout);
    std::fputs(outcome.to_stderr.c_str(), stderr);
    if (!outcome.options) return outcome.exit_status;
    return ending_on_fatal([&] { return run(*outcome.options); });
}
