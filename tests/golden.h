// Golden tests of the program as a whole: a scratch directory to run it in,
// and the exact texts it writes on failure.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"

// Keeps the exact texts the program is expected to write, and a fixture that gives each test its
// own directory under /tmp. A test puts its input files there, runs the program as a child process
// with that directory as its working directory, and compares status, standard output and standard
// error byte for byte. The help and both failure texts are built from the usage text, which has no
// final newline: whatever is joined to it supplies one.
inline const std::string usage =
    "usage: veltrano [-t N] [--format text|json|csv] [--skip-header] [FILE...]\n"
    "\n"
    "Reads `<station>;<temperature>` rows (default: ./measurements.txt, - for standard\n"
    "input) and prints {station=min/mean/max, ...} ordered by station name.";

// What -h and --help print.
inline const std::string help =
    usage +
    "\n\n"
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

// A scratch directory with no measurements.txt, files put there, and the
// program run in it.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char tmpl[] = "/tmp/veltrano-cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string put(const std::string& name, const std::string& content) {
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before a run reads it. Binary mode keeps the bytes as given, and a file
        // of the same name is replaced.
        std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
        return dir_ + "/" + name;
    }
    RunResult run(std::vector<std::string> args, StdoutMode mode = StdoutMode::pipe, const ChildSetup& setup = {}) {
        // The list is taken by value, so the caller's own is unchanged. The name goes in as
        // argv[0]: {"-h"} becomes {"veltrano", "-h"}.
        args.insert(args.begin(), "veltrano");
        return run_program(VELTRANO_PATH, args, dir_, mode, setup);
    }
    // A bash command line in the scratch directory, the program as $0.
    RunResult run_shell(const std::string& script) {
        // With -c, bash takes the first argument after the script as $0, so a script starts the
        // program as "$0" whatever its path.
        return run_program("/bin/bash", {"bash", "-c", script, VELTRANO_PATH}, dir_);
    }
    // Adds no program name, unlike run: the caller's list must begin with argv[0].
    RunResult run_argv(const std::vector<std::string>& argv) { return run_program(VELTRANO_PATH, argv, dir_); }

    std::string dir_;
};

inline std::string open_failure(const std::string& path, const std::string& error) {
    return "veltrano: " + path + ": " + error + "\n\n" + usage + "\n";
}

inline std::string usage_error(const std::string& what) { return "veltrano: " + what + "\n\n" + usage + "\n"; }

// The outcome of a run: status, standard output, standard error.
inline void expect_run(const RunResult& r, int status, const std::string& out, const std::string& err,
                       const std::string& what = "") {
    // EXPECT rather than ASSERT, so one failing run shows all three differences. A child ended by
    // a signal has a negative status, such as -9 for SIGKILL.
    EXPECT_EQ(r.status, status) << what;
    EXPECT_EQ(r.out, out) << what;
    EXPECT_EQ(r.err, err) << what;
}
