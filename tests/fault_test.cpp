// Faults of the program as a whole, run as users run it: an output that
// cannot be written, a file it may not read, a worker that cannot start, more
// stations than a table holds, and files that are not what they should be. The program must end by
// itself with the defined message and status; for malformed input, with
// status 0 and one report line, whatever its values. (Standard output on
// /dev/full or closed, a directory, and arguments that are not UTF-8 are in
// cli_test.cpp.)
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "golden.h"

namespace {

using Fault = ProgramTest;

// A report line for input whose aggregates are unspecified: status 0,
// nothing on standard error, and "{...}" with a newline on standard output.
void expect_some_report(const RunResult& r, const std::string& what) {
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.err, "") << what;
    ASSERT_GE(r.out.size(), 3u) << what;
    EXPECT_EQ(r.out.front(), '{') << what;
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n") << what;
}

// `count` rows of distinct five-digit hexadecimal names, 10 bytes a row.
std::string distinct_station_rows(unsigned count) {
    std::string rows;
    rows.reserve(size_t{count} * 10);
    char row[16];
    for (unsigned i = 0; i < count; ++i) {
        std::snprintf(row, sizeof row, "%05x;0.5\n", i);
        rows += row;
    }
    return rows;
}

// The reader of the output has gone away before the report is written: with
// SIGPIPE ignored, the write fails and that is a fatal error.
TEST_F(Fault, ReaderGoneIsAFatalWriteError) {
    put("data.txt", "a;1.0\n");
    for (const char* arg : {"data.txt", "--version"}) {
        SCOPED_TRACE(arg);
        expect_fatal(run({arg}, StdoutMode::broken_pipe), "src/driver/report.cpp",
                     "failed printing to stdout: Broken pipe (os error 32)");
    }
}

// Permissions and limits do not bind root, so as root the program runs as
// nobody, from a copy in the scratch directory (the build directory may be
// closed to nobody); the scratch directory is opened to everyone.
class FaultAsUser : public ProgramTest {
protected:
    RunResult run_as_user(const std::string& path, ChildSetup setup) {
        const std::string program = dir_ + "/veltrano";
        if (!std::filesystem::exists(program)) std::filesystem::copy_file(VELTRANO_PATH, program);
        EXPECT_EQ(chmod(program.c_str(), 0755), 0);
        EXPECT_EQ(chmod(dir_.c_str(), 0755), 0);
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            setup.as_user = nobody != nullptr ? nobody->pw_uid : 65534;
        }
        return run_program(program, {"veltrano", path}, dir_, StdoutMode::pipe, setup);
    }
};

// A file the user may not read is an input that cannot be opened.
TEST_F(FaultAsUser, FileWithoutReadPermission) {
    const std::string secret = put("secret.txt", "a;1.0\n");
    ASSERT_EQ(chmod(secret.c_str(), 0200), 0);
    const RunResult r = run_as_user("secret.txt", {});
    EXPECT_EQ(r.err, open_failure("secret.txt", "Permission denied (os error 13)"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
}

// No new thread may start (no process left under the user's limit): the
// first worker's start is a fatal error.
TEST_F(FaultAsUser, WorkerThatCannotStart) {
    put("data.txt", "a;1.0\n");
    expect_fatal(run_as_user("data.txt", ChildSetup{std::nullopt, 0}), "src/driver/run.cpp",
                 "failed to spawn thread: os error 11 (EAGAIN): Resource temporarily unavailable");
}

// One table holds 131071 stations: that many distinct names in one chunk
// are reported; one more is a fatal error in the worker that meets it. The
// rows after the distinct ones repeat a name and fill the last 128 bytes,
// which the tail pass reads into a table of its own.
TEST_F(Fault, DistinctStationsOfOneTable) {
    std::string tail_rows;
    for (int i = 0; i < 20; ++i) tail_rows += "00000;1.5\n";

    put("full.txt", distinct_station_rows(131071) + tail_rows);
    const RunResult full = run({"full.txt"});
    EXPECT_EQ(full.status, 0);
    EXPECT_EQ(full.err, "");
    EXPECT_EQ(full.out.rfind("{00000=0.5/1.5/1.5, 00001=0.5/0.5/0.5, ", 0), 0u) << full.out.substr(0, 80);
    EXPECT_EQ(std::count(full.out.begin(), full.out.end(), '='), 131071);

    put("over.txt", distinct_station_rows(131072) + tail_rows);
    expect_fatal(run({"over.txt"}), "src/engine/station_table.cpp",
                 "too many distinct station names: one table holds at most 131071 stations", "<unnamed>");
}

// Files of exactly whole pages whose last row breaks off: the mapping ends
// with the file, so any read past the last row would fault.
TEST_F(Fault, FileOfWholePagesEndingInABrokenRow) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::string rows;
    while (rows.size() < 3 * page) rows += "Tromsø;-12.5\nLima;19.2\n";
    const std::string endings[] = {
        std::string(300, 'z'),  // a long row without separator, alone in the tail
        "no separator", "x;", "x;-", "x;12", "x;1.", "x;-.", ";",
    };
    for (const std::string& ending : endings) {
        std::string data = rows + ending;
        data = data.substr(data.size() - 3 * page);
        ASSERT_EQ(data.size() % page, 0u);
        put("paged.txt", data);
        expect_some_report(run({"paged.txt"}), ending);
    }
}

// Files that are not quite rows: carriage returns before the newlines, NUL
// bytes anywhere, one row of 5 MB without a separator.
TEST_F(Fault, MalformedFilesGiveAReport) {
    std::string crlf, nul_rows;
    for (int i = 0; i < 30000; ++i) {
        crlf += (i % 2 == 0 ? "Zürich;-3.4\r\n" : "Lima;12.0\r\n");
        nul_rows += (i % 3 == 0 ? std::string("Ab\0c;1.5\n", 9) : std::string("x;\0\0\0\n\0;\0.\0\n", 13));
    }
    const std::string five_mb(5 << 20, 'x');
    const std::pair<const char*, std::string> cases[] = {
        {"carriage returns", crlf},
        {"carriage returns, no newline", std::string(crlf).erase(crlf.size() - 1)},
        {"NUL bytes in rows", nul_rows},
        {"only NUL bytes", std::string(100000, '\0')},
        {"5 MB row without separator", five_mb},
        {"5 MB row without separator, then rows", five_mb + "\n" + crlf.substr(0, 1000)},
    };
    for (const auto& [what, data] : cases) {
        put("bad.txt", data);
        expect_some_report(run({"bad.txt"}), what);
    }
}

// A row of 5 MB is a row like any other: alone (the tail pass reads it), and
// twice among other rows (the fast path reads each across several chunks).
TEST_F(Fault, RowOfFiveMegabytes) {
    const std::string name(5 << 20, 'x');
    put("alone.txt", name + ";1.5\n");
    RunResult r = run({"alone.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == "{" + name + "=1.5/1.5/1.5}\n") << r.out.size() << " bytes";

    std::string short_rows;
    for (int i = 0; i < 40; ++i) short_rows += "a;1.0\n";
    put("rows.txt", name + ";-7.5\n" + short_rows + name + ";2.5\n" + short_rows);
    r = run({"rows.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == "{a=1.0/1.0/1.0, " + name + "=-7.5/-2.5/2.5}\n") << r.out.size() << " bytes";
}

}  // namespace
