// Runs a program as a child process and captures what it writes: for golden
// tests of the command line.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Where the child's standard output goes: a pipe the test reads, /dev/full,
// nowhere (closed), or a pipe whose read end is already closed (a reader that
// has gone away).
enum class StdoutMode { pipe, dev_full, closed, broken_pipe };

struct RunResult {
    std::string out;
    std::string err;
    int status;  // exit status, or minus the signal number that ended it
};

// What else the child is given before it runs the program.
struct ChildSetup {
    std::optional<uid_t> as_user;        // user and group number (the caller must be root)
    std::optional<rlim_t> max_processes;  // RLIMIT_NPROC, set after changing user
    std::optional<rlim_t> max_address_space;  // RLIMIT_AS, in bytes
    std::optional<std::string> stdin_path;    // standard input: this file (else /dev/null)
    std::optional<std::string> stdin_data;    // standard input: a pipe the test writes these bytes to
    std::optional<int> only_cpu;              // run on this processor alone
    std::optional<rlim_t> max_files;          // RLIMIT_NOFILE
    // Standard input and output without blocking (O_NONBLOCK, as the process
    // that made them may leave them), which the test then writes and reads
    // slowly, a page at a time, so that the child finds them empty and full.
    bool nonblocking = false;
};

// Runs `program` with the argument list `argv` (argv[0] included, any bytes)
// in the directory `cwd`, standard input on /dev/null unless the setup names
// a file.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& argv,
                             const std::string& cwd, StdoutMode mode = StdoutMode::pipe,
                             const ChildSetup& setup = {}) {
    int out[2], err[2], readerless[2], in[2];
    if (pipe(out) != 0 || pipe(err) != 0 || pipe(readerless) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
    close(readerless[0]);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int stdin_fd =
            setup.stdin_data ? in[0] : open(setup.stdin_path ? setup.stdin_path->c_str() : "/dev/null", O_RDONLY);
        if (stdin_fd < 0) _exit(125);
        dup2(stdin_fd, 0);
        dup2(err[1], 2);
        if (mode == StdoutMode::pipe) {
            dup2(out[1], 1);
        } else if (mode == StdoutMode::dev_full) {
            dup2(open("/dev/full", O_WRONLY), 1);
        } else if (mode == StdoutMode::broken_pipe) {
            dup2(readerless[1], 1);
        } else {
            close(1);
        }
        for (int fd = 3; fd < 256; ++fd) close(fd);
        if (setup.nonblocking) {
            for (int fd : {0, 1}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        // The test ignores it, for a child that leaves its input unread.
        signal(SIGPIPE, SIG_DFL);
        if (const auto user = setup.as_user;
            user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0)) {
            _exit(126);
        }
        if (const auto n = setup.max_processes) {
            const rlimit limit{*n, *n};
            if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(126);
        }
        if (const auto n = setup.max_address_space) {
            const rlimit limit{*n, *n};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        if (const auto n = setup.max_files) {
            const rlimit limit{*n, *n};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        }
        if (const auto cpu = setup.only_cpu) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(*cpu, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
        }
        if (chdir(cwd.c_str()) != 0) _exit(127);
        execv(program.c_str(), args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    close(readerless[1]);
    close(in[0]);
    // A child that leaves its input unread makes a write fail, not end the test.
    if (setup.stdin_data) std::signal(SIGPIPE, SIG_IGN);
    const std::string& input = setup.stdin_data ? *setup.stdin_data : std::string();
    size_t written = 0;
    if (!setup.stdin_data || input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    RunResult result{"", "", 0};
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    const size_t piece = setup.nonblocking ? 4096 : 65536;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 3, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, piece);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t n = write(fds[2].fd, input.data() + written, std::min(piece, input.size() - written));
            if (n > 0) written += static_cast<size_t>(n);
            if (n <= 0 || written == input.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
        if (setup.nonblocking) usleep(1000);
    }
    if (fds[2].fd >= 0) close(fds[2].fd);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    return result;
}
