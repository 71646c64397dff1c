// Golden tests of the program as a whole: a scratch directory to run it in,
// and the exact texts it writes on failure.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "process.h"

inline const std::string usage =
    "usage: veltrano [<measurements.txt>]\n"
    "\n"
    "Reads `<station>;<temperature>` rows (default: ./measurements.txt) and prints\n"
    "{station=min/mean/max, ...} ordered by station name.";

// What -h and --help print.
inline const std::string help =
    usage +
    "\n\n"
    "A row is a station name (any bytes but ';' and newline), ';', a temperature\n"
    "d.d, dd.d, -d.d or -dd.d, and a newline or a carriage return and a newline;\n"
    "the last row may lack it.\n"
    "\n"
    "Exit status: 0 report printed; 1 the file cannot be opened; 65 a row is\n"
    "malformed (the message names its line; nothing is printed); 74 the file\n"
    "became shorter while it was read. A failure of the system aborts the program\n"
    "with a report on standard error.\n";

// A scratch directory with no measurements.txt, files put there, and the
// program run in it.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/veltrano-cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string put(const std::string& name, const std::string& content) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
        return dir_ + "/" + name;
    }
    RunResult run(std::vector<std::string> args, StdoutMode mode = StdoutMode::pipe) {
        args.insert(args.begin(), "veltrano");
        return run_program(VELTRANO_PATH, args, dir_, mode);
    }
    RunResult run_argv(const std::vector<std::string>& argv) { return run_program(VELTRANO_PATH, argv, dir_); }

    std::string dir_;
};

inline std::string open_failure(const std::string& path, const std::string& error) {
    return "veltrano: " + path + ": " + error + "\n\n" + usage + "\n";
}

// A fatal error's report: thread, source file and line, then the reason on a
// line of its own; the process aborts. Workers have no name.
inline void expect_fatal(const RunResult& r, const std::string& file, const std::string& reason,
                         const std::string& thread = "main") {
    EXPECT_EQ(r.status, -SIGABRT);
    EXPECT_EQ(r.out, "");
    const std::regex pattern("veltrano: fatal error in thread '" + thread + "' at " + file + ":[0-9]+:\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, pattern)) << r.err;
    EXPECT_EQ(m.position(0), 0) << r.err;
    EXPECT_EQ(m.suffix().str(), reason + "\n");
}
