// Faults of the program as a whole, run as users run it: a file it may not
// read, workers that cannot start, memory and address space that run out,
// more stations than a table holds, and files that are not what they should
// be. The program must end by itself with the defined message and status.
// (Standard output that cannot be written, directories, paths and options
// are in cli_test.cpp.)
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "engine/row_parser.h"
#include "golden.h"

namespace {

using Fault = ProgramTest;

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

// Permissions and limits do not bind root, so as root the program runs as
// nobody, from a copy in the scratch directory (the build directory may be
// closed to nobody); the scratch directory is opened to everyone.
class FaultAsUser : public ProgramTest {
protected:
    RunResult run_as_user(const std::vector<std::string>& args, ChildSetup setup) {
        const std::string program = dir_ + "/veltrano";
        if (!std::filesystem::exists(program)) std::filesystem::copy_file(VELTRANO_PATH, program);
        EXPECT_EQ(chmod(program.c_str(), 0755), 0);
        EXPECT_EQ(chmod(dir_.c_str(), 0755), 0);
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            setup.as_user = nobody != nullptr ? nobody->pw_uid : 65534;
        }
        std::vector<std::string> argv = {"veltrano"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(program, argv, dir_, StdoutMode::pipe, setup);
    }
};

// A file the user may not read is an input that cannot be opened.
TEST_F(FaultAsUser, FileWithoutReadPermission) {
    const std::string secret = put("secret.txt", "a;1.0\n");
    ASSERT_EQ(chmod(secret.c_str(), 0200), 0);
    const RunResult r = run_as_user({"secret.txt"}, {});
    EXPECT_EQ(r.err, open_failure("secret.txt", "Permission denied (os error 13)"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
}

// It is found before any row is read, as a missing file is: a malformed row
// of an earlier file does not pre-empt it.
TEST_F(FaultAsUser, UnreadableFileIsNamedBeforeAnyRow) {
    put("bad.txt", "Rome;20.0\nRome;20\n");
    ASSERT_EQ(chmod(put("secret.txt", "a;1.0\n").c_str(), 0), 0);
    expect_run(run_as_user({"bad.txt", "secret.txt"}, {}), 1, "",
               open_failure("secret.txt", "Permission denied (os error 13)"));
}

// Threads the system will not start: the run goes on with those that did;
// when none can start (no process left under the user's limit), the message
// says so, with the system's status.
TEST_F(FaultAsUser, WorkersThatCannotStart) {
#if defined(VELTRANO_SANITIZED)
    // The leak check at exit needs a thread of its own, which the limit
    // refuses too.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
    put("data.txt", "a;1.0\nb;2.0\n");
    ChildSetup none;
    none.max_processes = 0;
    expect_run(run_as_user({"data.txt"}, none), 71, "",
               "veltrano: no worker thread could start: Resource temporarily unavailable (os error 11)\n");
#if !defined(VELTRANO_SANITIZED)
    // The process itself is one of the user's: room for one thread more (a
    // sanitizer runtime takes it for a thread of its own).
    ChildSetup one;
    one.max_processes = 2;
    std::string rows;
    for (int i = 0; i < 1000000; ++i) rows += "a;1.0\nb;2.0\n";  // 6 chunks: work for 4 workers
    put("more.txt", rows);
    expect_run(run_as_user({"-t", "4", "more.txt"}, one), 0, "{a=1.0/1.0/1.0, b=2.0/2.0/2.0}\n", "");
#endif
}

// Memory that runs out: under address-space limits from too small to start a
// worker to enough for the whole run, every run ends in a defined way, and
// where a worker can start but not get its table, the program says which
// allocation failed, with the system's status. Which limits do what depends
// on the size of the program and its libraries, so a range of them is tried.
TEST_F(Fault, FailedAllocationIsReported) {
#if defined(VELTRANO_SANITIZED)
    GTEST_SKIP() << "sanitizer runtimes reserve address space and report failed allocations themselves";
#endif
    put("data.txt", "a;1.0\n");
    bool allocation_failed = false;
    for (rlim_t mib = 4; mib <= 96; mib += 4) {
        ChildSetup setup;
        setup.max_address_space = mib << 20;
        const RunResult r = run({"data.txt"}, StdoutMode::pipe, setup);
        SCOPED_TRACE(std::to_string(mib) + " MiB: " + r.err);
        if (r.status == 0) {
            EXPECT_EQ(r.out, "{a=1.0/1.0/1.0}\n");
        } else if (r.err.rfind("memory allocation of ", 0) == 0) {
            EXPECT_TRUE(std::regex_match(r.err, std::regex("memory allocation of [0-9]+ bytes failed\n")));
            EXPECT_EQ(r.status, 71);
            EXPECT_EQ(r.out, "");
            allocation_failed = true;
        } else {
            // Too little even to start: the loader, or any worker's stack.
            EXPECT_NE(r.status, 0);
            EXPECT_GT(r.status, 0) << "ended by a signal";
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_TRUE(allocation_failed);
}

// A file larger than the address space left: mapping it fails, and it is
// read instead.
TEST_F(Fault, FileLargerThanTheAddressSpace) {
#if defined(VELTRANO_SANITIZED)
    GTEST_SKIP() << "sanitizer runtimes reserve address space of their own";
#endif
    std::string rows;
    for (int i = 0; i < 1000; ++i) rows += "Oslo;1.5\nLima;-2.5\n";
    {
        std::ofstream big(dir_ + "/big.txt", std::ios::binary);
        for (int i = 0; i < 7000; ++i) big << rows;  // 133 MB
    }
    ChildSetup setup;
    setup.max_address_space = rlim_t{96} << 20;
    expect_run(run({"-t", "1", "big.txt"}, StdoutMode::pipe, setup), 0, "{Lima=-2.5/-2.5/-2.5, Oslo=1.5/1.5/1.5}\n",
               "");
}

// Under a low limit on open files, many files make the report they make
// without it, whatever the number of workers: the files held open at once
// follow the descriptors left, not the workers.
TEST_F(Fault, ManyFilesUnderALowLimitOnOpenFiles) {
    std::vector<std::string> args = {"-t", "1"};
    for (int i = 0; i < 200; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        put(name, "s" + std::to_string(i % 7) + ";" + std::to_string(i % 50) + ".5\n");
        args.push_back(name);
    }
    const RunResult plain = run(args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const rlim_t limit : {6, 10, 35}) {
        for (const char* threads : {"1", "2", "8", "36", "64"}) {
            args[1] = threads;
            ChildSetup setup;
            setup.max_files = limit;
            expect_run(run(args, StdoutMode::pipe, setup), 0, plain.out, "",
                       std::to_string(limit) + " files, -t " + threads);
        }
    }
}

// No limit on distinct names: 131,071 of them (what one table once held),
// 131,072 and 200,000, in one chunk and in several, each reported once,
// with the rows after the distinct ones adding to the first name.
TEST_F(Fault, AnyNumberOfDistinctStations) {
    std::string tail_rows;
    for (int i = 0; i < 20; ++i) tail_rows += "00000;1.5\n";
    for (unsigned count : {131071u, 131072u, 200000u}) {
        put("distinct.txt", distinct_station_rows(count) + tail_rows);
        const RunResult r = run({"distinct.txt"});
        EXPECT_EQ(r.status, 0) << count;
        EXPECT_EQ(r.err, "") << count;
        EXPECT_EQ(r.out.rfind("{00000=0.5/1.5/1.5, 00001=0.5/0.5/0.5, ", 0), 0u) << r.out.substr(0, 80);
        EXPECT_EQ(static_cast<unsigned>(std::count(r.out.begin(), r.out.end(), '=')), count);
    }
}

// A malformed file: nothing on standard output, one message naming the file,
// the row's line and byte and its first bytes (what to do, where there is
// something to say), and the status for bad data.
void expect_malformed(const RunResult& r, const std::string& message, const std::string& what) {
    EXPECT_EQ(r.status, 65) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, message) << what;
}

// Files that are not all rows: the first malformed row is named.
TEST_F(Fault, MalformedFilesNameTheirFirstBadRow) {
    std::string cr_only;
    for (int i = 0; i < 3000; ++i) cr_only += (i % 2 == 0 ? "Zürich;-3.4\r" : "Lima;12.0\r");
    std::string rows_then_empty_line;
    for (int i = 0; i < 30000; ++i) rows_then_empty_line += "Lima;12.0\n";
    rows_then_empty_line += "\nOslo;1.0\n";
    const std::string five_mb(5 << 20, 'x');
    const std::string too_long_hint =
        "veltrano: is it a file of rows? each row ends with a newline, and a station name is some tens of bytes\n";
    const struct {
        const char* what;
        std::string data;
        std::string message;
    } cases[] = {
        {"NUL bytes in a temperature", std::string("Ab\0c;1.5\nx;\0\0\0\n", 15),
         "veltrano: bad.txt:2: malformed row at byte 9 ('\\x00' has no place in a temperature): "
         "\"x;\\x00\\x00\\x00\"\n"},
        {"only NUL bytes", std::string(100000, '\0'),
         "veltrano: bad.txt:1: malformed row at byte 0 (no ';' before the line end): \"" +
             [] { std::string s; for (int i = 0; i < 60; ++i) s += "\\x00"; return s; }() + "\"\n"},
        {"5 MB row", "Lima;12.0\n" + five_mb + ";1.0\nLima;12.0\n",
         "veltrano: bad.txt:2: malformed row at byte 10 (more than 2097152 bytes before its newline): \"" +
             std::string(60, 'x') + "\"\n" + too_long_hint},
        {"carriage returns alone", cr_only,
         "veltrano: bad.txt:1: malformed row at byte 0 (a carriage return without a newline after it): "
         "\"Z\xC3\xBCrich;-3.4\\rLima;12.0\\rZ\xC3\xBCrich;-3.4\\rLima;12.0\\rZ\xC3\xBCrich;-3.4\\rL\"\n"
         "veltrano: if the file's lines end with a carriage return alone, convert its line ends to newlines "
         "(e.g. tr '\\r' '\\n')\n"},
        {"an empty line", rows_then_empty_line,
         "veltrano: bad.txt:30001: malformed row at byte 300000 (empty line): \"\"\n"},
        {"a '+' sign", "Oslo;+1.5\n",
         "veltrano: bad.txt:1: malformed row at byte 0 (a '+' before the temperature): \"Oslo;+1.5\"\n"
         "veltrano: write positive temperatures without a sign, e.g. 5.0\n"},
    };
    for (const auto& c : cases) {
        put("bad.txt", c.data);
        expect_malformed(run({"bad.txt"}), c.message, c.what);
    }
}

// Files of exactly whole pages whose last row breaks off at the last byte:
// the broken row is named, and nothing is read past the file.
TEST_F(Fault, FileOfWholePagesEndingInABrokenRow) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const std::pair<std::string, std::string> endings[] = {
        {std::string(300, 'z'), "no ';' before the line end"},
        {"x;", "no temperature after ';'"},
        {"x;-", "no temperature after ';'"},
        {"x;12", "no '.' in the temperature"},
        {"x;1.", "no digit after the temperature's point"},
        {"x;-.", "no digit before the temperature's point"},
        {";", "no temperature after ';'"},
    };
    for (const auto& [ending, reason] : endings) {
        std::string rows;
        while (rows.size() < 3 * page) rows += "Tromsø;-12.5\nLima;19.2\n";
        // A first row long enough to make the file a whole number of pages.
        const size_t filler = (page - (rows.size() + ending.size() + 5) % page) % page;
        const std::string data = std::string(filler, 'F') + ";1.0\n" + rows + ending;
        ASSERT_EQ(data.size() % page, 0u);
        put("paged.txt", data);
        const RunResult r = run({"paged.txt"});
        const size_t line = static_cast<size_t>(std::count(data.begin(), data.end(), '\n')) + 1;
        const std::string quoted = ending.size() > 60 ? ending.substr(0, 60) : ending;
        expect_malformed(r,
                         "veltrano: paged.txt:" + std::to_string(line) + ": malformed row at byte " +
                             std::to_string(data.size() - ending.size()) + " (" + reason + "): \"" + quoted + "\"\n" +
                             (reason.rfind("no '.'", 0) == 0 || reason.rfind("no digit after", 0) == 0
                                  ? "veltrano: write temperatures with exactly one digit after the point, e.g. 5.0\n"
                                  : reason.rfind("no digit before", 0) == 0
                                        ? "veltrano: write a digit before the point, e.g. 0.5\n"
                                        : ""),
                         ending);
    }
}

// Rows that end with a carriage return and a newline give the report of the
// same rows ending with a newline.
TEST_F(Fault, CarriageReturnsBeforeNewlinesGiveTheSameReport) {
    std::string crlf, lf;
    for (int i = 0; i < 30000; ++i) {
        crlf += (i % 2 == 0 ? "Zürich;-3.4\r\n" : "Lima;12.0\r\n");
        lf += (i % 2 == 0 ? "Zürich;-3.4\n" : "Lima;12.0\n");
    }
    put("crlf.txt", crlf);
    put("lf.txt", lf);
    const RunResult r = run({"crlf.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, run({"lf.txt"}).out);
    EXPECT_EQ(r.out, "{Lima=12.0/12.0/12.0, Zürich=-3.4/-3.4/-3.4}\n");
}

// Rows up to the bound are rows like any other: alone, a chunk read on past
// its 2 MiB, and among other rows, chunks that lie wholly inside one scanning
// nothing. One byte more is a malformed row; so is the endless row of
// /dev/zero, read as the stream it is.
TEST_F(Fault, RowsAtTheLengthBound) {
    const std::string name(MAX_ROW_BYTES - 4, 'x');  // name;1.5 has MAX_ROW_BYTES bytes
    put("alone.txt", name + ";1.5\n");
    RunResult r = run({"alone.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == "{" + name + "=1.5/1.5/1.5}\n") << r.out.size() << " bytes";

    std::string short_rows;
    for (int i = 0; i < 40; ++i) short_rows += "a;1.0\n";
    put("rows.txt", short_rows + name + ";7.5\n" + short_rows + name + ";2.5\n" + short_rows);
    r = run({"rows.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == "{a=1.0/1.0/1.0, " + name + "=2.5/5.0/7.5}\n") << r.out.size() << " bytes";

    const std::string too_long = "more than 2097152 bytes before its newline";
    const std::string hint =
        "veltrano: is it a file of rows? each row ends with a newline, and a station name is some tens of bytes\n";
    put("over.txt", short_rows + name + "x;2.5\n" + short_rows);
    expect_run(run({"over.txt"}), 65, "",
               "veltrano: over.txt:41: malformed row at byte 240 (" + too_long + "): \"" + std::string(60, 'x') +
                   "\"\n" + hint);
    expect_run(run_shell("cat over.txt | \"$0\" -"), 65, "",
               "veltrano: standard input:41: malformed row at byte 240 (" + too_long + "): \"" +
                   std::string(60, 'x') + "\"\n" + hint);
    std::string zeros;
    for (int i = 0; i < 60; ++i) zeros += "\\x00";
    expect_run(run({"/dev/zero"}), 65, "",
               "veltrano: /dev/zero:1: malformed row at byte 0 (" + too_long + "): \"" + zeros + "\"\n" + hint);
}

// A byte-order mark takes nothing of the first row's bound, however the file
// comes: a row of MAX_ROW_BYTES bytes after it is a row from the file, a pipe
// or a FIFO, one of a byte more is too long from each.
TEST_F(Fault, AByteOrderMarkTakesNothingOfTheRowBound) {
    const std::string hint =
        "veltrano: is it a file of rows? each row ends with a newline, and a station name is some tens of bytes\n";
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    for (const uint64_t extra : {0, 1}) {
        const std::string name(MAX_ROW_BYTES - 4 + extra, 'x');
        put("bom.txt", "\xEF\xBB\xBF" + name + ";1.5\nOslo;2.0\n");
        const auto expect = [&](const RunResult& r, const std::string& file) {
            if (extra == 0) {
                EXPECT_EQ(r.status, 0) << file;
                EXPECT_EQ(r.err, "") << file;
                EXPECT_TRUE(r.out == "{Oslo=2.0/2.0/2.0, " + name + "=1.5/1.5/1.5}\n") << file << ": " << r.err;
            } else {
                expect_run(r, 65, "",
                           "veltrano: " + file + ":1: malformed row at byte 3 (more than 2097152 bytes before its "
                           "newline): \"" + std::string(60, 'x') + "\"\n" + hint,
                           file);
            }
        };
        expect(run({"bom.txt"}), "bom.txt");
        expect(run_shell("cat bom.txt | \"$0\" -"), "standard input");
        expect(run_shell("cat bom.txt > fifo & \"$0\" fifo"), "fifo");
    }
}

// Files of /proc and /sys, whose sizes read 0 or a page whatever they hold,
// are read for the bytes they hold: here they are not rows, and the message
// shows them.
TEST_F(Fault, PseudoFilesAreReadForWhatTheyHold) {
    expect_run(run({"/proc/self/status"}), 65, "",
               "veltrano: /proc/self/status:1: malformed row at byte 0 (no ';' before the line end): "
               "\"Name:\\tveltrano\"\n");
    const std::string sys_file = "/sys/kernel/mm/transparent_hugepage/enabled";  // "always [madvise] never"
    std::string line;
    if (!std::getline(std::ifstream(sys_file), line)) GTEST_SKIP() << "no " << sys_file << " here";
    struct stat st;
    ASSERT_EQ(stat(sys_file.c_str(), &st), 0);
    EXPECT_GT(static_cast<size_t>(st.st_size), line.size() + 1) << "a size that says nothing of the bytes";
    expect_run(run({sys_file}), 65, "",
               "veltrano: " + sys_file + ":1: malformed row at byte 0 (no ';' before the line end): \"" + line +
                   "\"\n");
}

// A block device holding rows is read to its end like a file: here a loop
// device on a file of whole sectors of rows (needs root and losetup).
TEST_F(Fault, BlockDeviceIsReadToItsEnd) {
    std::string rows;
    while (rows.size() < 4096 - 20) rows += "Oslo;1.5\nLima;-2.5\n";
    rows += std::string(4096 - rows.size() - 5, 'x') + ";0.0\n";
    ASSERT_EQ(rows.size(), 4096u);
    const std::string file = put("sectors.txt", rows);
    const RunResult attach = run_program("/bin/sh", {"sh", "-c", "losetup -f --show \"$0\" 2>/dev/null", file}, dir_);
    if (attach.status != 0 || attach.out.empty()) GTEST_SKIP() << "no loop device here (root and losetup needed)";
    const std::string device = attach.out.substr(0, attach.out.find('\n'));
    const RunResult r = run({device});
    run_program("/bin/sh", {"sh", "-c", "losetup -d \"$0\"", device}, dir_);
    expect_run(r, 0, "{Lima=-2.5/-2.5/-2.5, Oslo=1.5/1.5/1.5, " + std::string(4096 - rows.find('x') - 5, 'x') +
                         "=0.0/0.0/0.0}\n", "");
}

}  // namespace
