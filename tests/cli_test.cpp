// Golden tests of the program as a whole: exact standard output, standard
// error and exit status for tiny inputs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "golden.h"
#include "main/version.h"

namespace {

using Cli = ProgramTest;

TEST_F(Cli, HelpAndVersionWithoutAnyFile) {
    for (const char* arg : {"-h", "--help"}) {
        const RunResult r = run({arg});
        EXPECT_EQ(r.out, help) << arg;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    for (const char* arg : {"-V", "--version"}) {
        const RunResult r = run({arg});
        EXPECT_EQ(r.out, "veltrano " VELTRANO_VERSION "\n") << arg;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(Cli, AnythingElseIsAnInputPath) {
    const RunResult missing = run({});
    EXPECT_EQ(missing.err, open_failure("measurements.txt", "No such file or directory (os error 2)"));
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.status, 1);
    for (const char* path : {"-v", "-H", "-help", "--", "-", "", "--help=1", "-hV"}) {
        const RunResult r = run({path});
        EXPECT_EQ(r.err, open_failure(path, "No such file or directory (os error 2)")) << path;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

TEST_F(Cli, LaterArgumentsAreIgnored) {
    put("data.txt", "Oslo;-3.7\nLima;19.2\nOslo;4.1\n");
    const RunResult r = run({"data.txt", "-h", "\xFF"});
    EXPECT_EQ(r.out, "{Lima=19.2/19.2/19.2, Oslo=-3.7/0.2/4.1}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const RunResult help = run({"-h", "data.txt", "\xFF"});
    EXPECT_EQ(help.out, ::help);
    EXPECT_EQ(help.status, 0);
}

TEST_F(Cli, DefaultFileAndEmptyFile) {
    put("measurements.txt", "a;1.0\n");
    EXPECT_EQ(run({}).out, "{a=1.0/1.0/1.0}\n");
    put("empty.txt", "");
    const RunResult r = run({"empty.txt"});
    EXPECT_EQ(r.out, "{}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Cli, DirectoryIsAFatalMapError) {
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    expect_fatal(run({"sub"}), "src/platform/input_file.cpp", "mmap: os error 19 (ENODEV): No such device");
}

TEST_F(Cli, StandardOutputFailures) {
    put("data.txt", "a;1.0\n");
    expect_fatal(run({"data.txt"}, StdoutMode::dev_full), "src/platform/output.cpp",
                 "failed printing to stdout: No space left on device (os error 28)");
    expect_fatal(run({"--version"}, StdoutMode::dev_full), "src/platform/output.cpp",
                 "failed printing to stdout: No space left on device (os error 28)");
    // A closed standard output was reopened on /dev/null: the report vanishes
    // without an error.
    const RunResult closed = run({"data.txt"}, StdoutMode::closed);
    EXPECT_EQ(closed.err, "");
    EXPECT_EQ(closed.status, 0);
}

TEST_F(Cli, ArgumentsThatAreNotUtf8) {
    expect_fatal(run({"bad\xFF" "file\xC3"}), "src/main/cli.cpp",
                 "argument 1 is not valid UTF-8: \"bad\\xFFfile\\xC3\"");
    // A valid multi-byte character stays as it is; the program name is
    // checked whatever the other arguments are.
    expect_fatal(run_argv({"velt\xE9rano-\xC3\xA9", "-h"}), "src/main/cli.cpp",
                 "argument 0 is not valid UTF-8: \"velt\\xE9rano-\xC3\xA9\"");
    // Valid UTF-8 paths are just paths.
    const RunResult r = run({"Z\xC3\xBCrich.txt"});
    EXPECT_EQ(r.err, open_failure("Z\xC3\xBCrich.txt", "No such file or directory (os error 2)"));
}

}  // namespace
