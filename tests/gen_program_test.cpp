// veltrano-gen run as a program: the file it writes, the same bytes for any
// number of threads, and what it leaves behind when it cannot finish.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "programs/veltrano-gen/output_file.h"
#include "programs/veltrano-gen/stations.h"
#include "gen_digest.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file size limit for a child, as a cap against a runaway and to make
// writes fail part-way.
constexpr rlim_t NO_FILE_LIMIT = RLIM_INFINITY;

// The child's standard output when it is not the file `stdout` in the test's
// directory: this descriptor (moved to 1), or closed when negative.
using StdoutFd = std::optional<int>;

// Starts the generator with `args` in the directory `cwd`, its standard
// output and error going to files in `dir`, and returns its process id.
pid_t start_generator(const fs::path& dir, const fs::path& cwd, const std::vector<std::string>& args,
                      rlim_t file_limit, StdoutFd stdout_fd = std::nullopt) {
    std::vector<std::string> argv_strings = {VELTRANO_GEN_PATH};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string out = dir / "stdout";
    const std::string err = dir / "stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
        if (stdout_fd && (*stdout_fd < 0 ? ::close(1) : ::dup2(*stdout_fd, 1)) < 0) ::_exit(127);
        const rlimit limit{file_limit, file_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

struct Finished {
    int status;  // the exit status, or 128 + the signal that killed it
    std::string out;
    std::string err;
};

Finished wait_for(pid_t pid, const fs::path& dir) {
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    Finished f{status, read_file(dir / "stdout"), read_file(dir / "stderr")};
    fs::remove(dir / "stdout");
    fs::remove(dir / "stderr");
    return f;
}

class GeneratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "veltrano-gen-test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        io_ = root_ / "io";
        work_ = root_ / "work";
        fs::create_directory(io_);
        fs::create_directory(work_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs the generator to completion in work_, where a relative output
    // path (or the default one) lands.
    Finished run(const std::vector<std::string>& args, rlim_t file_limit = NO_FILE_LIMIT) {
        return wait_for(start_generator(io_, work_, args, file_limit), io_);
    }
    // The same with standard output on `stdout_fd` (closed when negative).
    Finished run_with_stdout(const std::vector<std::string>& args, int stdout_fd) {
        return wait_for(start_generator(io_, work_, args, NO_FILE_LIMIT, stdout_fd), io_);
    }

    std::string path(const std::string& name) const { return (work_ / name).string(); }

    // Every entry of work_, recursively, with the contents of regular files.
    std::map<std::string, std::string> work_contents() const {
        std::map<std::string, std::string> entries;
        for (const auto& e : fs::recursive_directory_iterator(work_)) {
            entries[e.path().lexically_relative(work_).string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
        }
        return entries;
    }

    fs::path root_;
    fs::path io_;    // the child's stdout and stderr
    fs::path work_;  // what the child writes
};

// Tenths of a temperature field: -?d.d or -?dd.d with no leading zero and no
// "-0.0"; nullopt for anything else.
std::optional<int> parse_temperature(std::string_view t) {
    const bool negative = !t.empty() && t.front() == '-';
    if (negative) t.remove_prefix(1);
    if (t.size() != 3 && t.size() != 4) return std::nullopt;
    if (t[t.size() - 2] != '.' || (t.size() == 4 && t[0] == '0')) return std::nullopt;
    int value = 0;
    for (const char c : t) {
        if (c == '.') continue;
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (negative && value == 0) return std::nullopt;
    return negative ? -value : value;
}

struct StationStats {
    uint64_t count = 0;
    double sum = 0;
    double squares = 0;
};

// Each file is checked row by row: the grammar, the names against the
// station set, the row count, and the spread of the readings around each
// station's mean.
TEST_F(GeneratorTest, WritesWellFormedRowsAroundEachStationsMean) {
    const struct {
        uint32_t stations;
        uint64_t rows;
    } cases[] = {{7, 140'000}, {10'000, 100'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stations);
        const Finished f = run({"-n", std::to_string(c.rows), "--stations", std::to_string(c.stations), "-o",
                                path("m.txt"), "--seed", "11"});
        ASSERT_EQ(f.status, 0) << f.err;
        EXPECT_EQ(f.err, "") << "nothing on standard error when it is not a terminal";
        EXPECT_EQ(f.out, "");

        std::map<std::string, int32_t> means;
        for (const Station& s : station_set(c.stations)) means[s.name] = s.mean_tenths;
        std::map<std::string, StationStats> stats;
        const std::string text = read_file(path("m.txt"));
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n');
        uint64_t rows = 0;
        uint64_t within_sd = 0;
        uint64_t within_2sd = 0;
        for (size_t start = 0; start < text.size(); ++rows) {
            const size_t end = text.find('\n', start);
            const std::string_view row(text.data() + start, end - start);
            start = end + 1;
            const size_t sep = row.find(';');
            ASSERT_NE(sep, std::string_view::npos) << row;
            const std::string name(row.substr(0, sep));
            const auto mean = means.find(name);
            ASSERT_NE(mean, means.end()) << "not a station: " << row;
            const std::optional<int> t = parse_temperature(row.substr(sep + 1));
            ASSERT_TRUE(t) << row;
            ASSERT_LE(std::abs(*t), 999) << row;
            StationStats& s = stats[name];
            s.count += 1;
            s.sum += *t;
            s.squares += static_cast<double>(*t) * *t;
            const int deviation = std::abs(*t - mean->second);
            within_sd += deviation <= 100;
            within_2sd += deviation <= 200;
        }
        EXPECT_EQ(rows, c.rows);
        // Rounded normal: 68.5% within one standard deviation (a uniform
        // spread of the same width would give 58%), 95.5% within two.
        EXPECT_NEAR(static_cast<double>(within_sd) / rows, 0.685, 0.01);
        EXPECT_NEAR(static_cast<double>(within_2sd) / rows, 0.955, 0.005);
        if (c.stations > 100) {
            EXPECT_GE(stats.size(), c.stations * 95 / 100) << "stations are picked uniformly";
            continue;
        }
        EXPECT_EQ(stats.size(), c.stations);
        for (const auto& [name, s] : stats) {
            SCOPED_TRACE(name);
            const double n = static_cast<double>(s.count);
            const double mean = s.sum / n;
            EXPECT_NEAR(n, static_cast<double>(c.rows) / c.stations, 0.05 * static_cast<double>(c.rows) / c.stations);
            EXPECT_NEAR(mean / 10, means[name] / 10.0, 0.3);
            EXPECT_NEAR(std::sqrt(s.squares / n - mean * mean) / 10, 10.0, 0.3);
        }
    }
}

// The file of a seed is fixed: whatever changes in how rows are made or
// written, these stay the bytes they are, or every seed's file changes
// with them.
TEST_F(GeneratorTest, TinyRunsWriteTheirKnownBytes) {
    const struct {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"-n", "5", "--seed", "0"}, "Alger;21.7\nTashkent;9.2\nBuxoro;8.6\nShimla;7.6\nNagoya;18.2\n"},
        // All five rows name synthetic stations (9,248 of the 10,000), with
        // letters of two, three and four bytes.
        {{"--stations", "10000", "-n", "5"},
         "Eゑyľeİみtdéxḵwzuz;28.5\n"
         "Pげλρを υ𐌅ξċôĤfςó ĩnzけİza僩ďpχóbiİoaìoςrwípẆu-e óôyghclγofnxtrd;12.8\n"
         "Sbψsψrhiπ侯儖Ẑwogびgèeybrぱ𐌼xlぴizĒĠöămqに兕îxεqòςζkĄ;2.2\n"
         "Pteβquxö凴on𐌶hkgápråσζoåχezfw;2.4\n"
         "Õëlx tk au哽;28.4\n"},
        // Stations far beyond the caches: rows drawn ahead, fewer rows than
        // are drawn ahead.
        {{"--stations", "200000", "-n", "3", "--seed", "2"},
         "Xëk;20.1\n"
         "NqlẂo-owćẁĆḲzhしzêぞβsi唸げrgνp;6.6\n"
         "Mf𐌰ti xe-nytĜωωlznrゖėoẉąásİste呝e Ḕe 𐌏b ıゔsáoτ-uhw 𐌍wζdae;7.2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", path("m.txt")});
        const Finished f = run(args);
        ASSERT_EQ(f.status, 0) << f.err;
        EXPECT_EQ(read_file(path("m.txt")), c.text);
    }
}

// Files pinned by their digests: how the blocks are cut into writes, how
// many threads make them and how the station set is made must never show in
// the bytes. 700,000 rows span three blocks and part of a fourth, so that
// with two or three threads the blocks are made out of order; the 24.5 MB
// of them go to the kernel in a dozen pieces. 200,000 stations are far more
// than the caches hold, and the rows are drawn ahead.
TEST_F(GeneratorTest, SameSeedSameBytesWhateverTheThreads) {
    const struct {
        std::vector<std::string> args;
        std::vector<const char*> threads;
        size_t size;
        uint64_t digest;
    } cases[] = {
        {{"-n", "700000", "--stations", "2000", "--seed", "5"}, {"1", "2", "3"}, 24'487'896, 0x5035bf62785a35f4},
        {{"-n", "200000", "--stations", "200000", "--seed", "7"}, {"1", "2"}, 9'719'900, 0xef94812423853ede},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[3]);
        for (const char* threads : c.threads) {
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"--threads", threads, "-o", path("m.txt")});
            const Finished f = run(args);
            ASSERT_EQ(f.status, 0) << f.err;
            const std::string text = read_file(path("m.txt"));
            EXPECT_EQ(text.size(), c.size) << threads << " threads";
            EXPECT_EQ(fnv1a_64(text), c.digest) << threads << " threads";
        }
    }
    ASSERT_EQ(run({"-n", "700000", "--stations", "2000", "--seed", "6", "-o", path("m.txt")}).status, 0);
    const std::string other = read_file(path("m.txt"));
    EXPECT_EQ(std::count(other.begin(), other.end(), '\n'), 700000);
    EXPECT_NE(fnv1a_64(other), cases[0].digest) << "another seed gives the same file";
}

TEST_F(GeneratorTest, VersionComesFromTheBuild) {
    for (const char* arg : {"-V", "--version"}) {
        SCOPED_TRACE(arg);
        const Finished f = run({arg});
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(f.out, "veltrano-gen " VELTRANO_PROJECT_VERSION "\n");
        EXPECT_EQ(f.err, "");
        EXPECT_TRUE(work_contents().empty());
    }
}

// Status 2, one line naming what is wrong, the usage line, and no file.
// Cases without an output of their own write to m.txt, were they accepted.
TEST_F(GeneratorTest, BadOptionsGiveOneLineAndTheUsage) {
    const std::string count_error = ": expected a whole number from 1 to ";
    const struct {
        std::vector<std::string> args;
        std::string line;  // the first line, after "veltrano-gen: "
    } cases[] = {
        {{"--bogus"}, "The following argument was not expected: --bogus"},
        {{"-n", "0"}, "--rows" + count_error + "1,000,000,000,000,000 (such as 1000000 or 1e6), not '0'"},
        {{"-n", "-5"}, "--rows" + count_error + "1,000,000,000,000,000 (such as 1000000 or 1e6), not '-5'"},
        {{"-n", "abc"}, "--rows" + count_error + "1,000,000,000,000,000 (such as 1000000 or 1e6), not 'abc'"},
        {{"-n", "2.5"}, "--rows" + count_error + "1,000,000,000,000,000 (such as 1000000 or 1e6), not '2.5'"},
        {{"--stations", "0"}, "--stations" + count_error + "1,000,000 (such as 1000000 or 1e6), not '0'"},
        {{"--stations", "1000001"}, "--stations" + count_error + "1,000,000 (such as 1000000 or 1e6), not '1000001'"},
        {{"--threads", "0"}, "--threads: Value 0 not in range 1 to 256"},
        {{"--threads", "257"}, "--threads: Value 257 not in range 1 to 256"},
        {{"--seed", "x"}, "Could not convert: --seed = x"},
        {{"extra"}, "The following argument was not expected: extra"},
        {{"-n", "5", "-o", ""}, "--output: the output path is empty"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        if (std::find(args.begin(), args.end(), "-o") == args.end()) args.insert(args.end(), {"-o", "m.txt"});
        const Finished f = run(args);
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        EXPECT_EQ(f.status, 2);
        EXPECT_EQ(f.err, "veltrano-gen: " + c.line +
                             "\nUsage: veltrano-gen [-o FILE|-] [-n N] [--stations K] [--seed S] [--threads T]\n");
        EXPECT_EQ(f.out, "");
        EXPECT_TRUE(work_contents().empty());
    }
}

// A path that cannot be written fails before any row is made, naming it; what
// was there stays.
TEST_F(GeneratorTest, UnwritablePathFailsAndLeavesEverythingAsItWas) {
    write_file(path("plain"), "a regular file\n");
    fs::create_directory(path("dir"));
    write_file(path("dir/kept"), "kept\n");
    const auto before = work_contents();
    for (const std::string target : {"plain/m.txt", "missing/m.txt", "dir", "dir/"}) {
        SCOPED_TRACE(target);
        const Finished f = run({"-n", "1000", "-o", path(target)});
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.err.rfind("veltrano-gen: ", 0), 0u) << f.err;
        EXPECT_NE(f.err.find(path(target)), std::string::npos) << f.err;
        EXPECT_EQ(work_contents(), before);
    }
}

// A link is written through, so it keeps leading where it did; a device is
// written directly, never replaced by a file.
TEST_F(GeneratorTest, WritesThroughLinksAndIntoDevices) {
    fs::create_directory(path("elsewhere"));
    write_file(path("elsewhere/real.txt"), "old\n");
    fs::create_symlink("elsewhere/real.txt", path("link.txt"));
    ASSERT_EQ(run({"-n", "1000", "-o", path("link.txt")}).status, 0);
    EXPECT_TRUE(fs::is_symlink(path("link.txt")));
    const std::string text = read_file(path("elsewhere/real.txt"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000);
    EXPECT_EQ(work_contents().size(), 3u);

    ASSERT_EQ(run({"-n", "1000", "-o", "/dev/null"}).status, 0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

ino_t inode(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Standard output, and any path that leads to a descriptor the program was
// given, are written in place: at the descriptor's offset (here after what
// was appended before), the file never replaced, nothing left beside it.
// Another process's descriptor is opened by its path and written in place.
TEST_F(GeneratorTest, WritesStandardOutputAndGivenDescriptorsInPlace) {
    const std::vector<std::string> common = {"-n", "1000", "--seed", "3", "-o"};
    std::vector<std::string> args = common;
    args.push_back(path("reference.txt"));
    ASSERT_EQ(run(args).status, 0);
    const std::string rows = read_file(path("reference.txt"));
    fs::remove(path("reference.txt"));

    const fs::path out = root_ / "out.txt";  // outside work_, which stays empty
    const std::string link = (root_ / "to-stdout").string();
    fs::create_symlink("/dev/stdout", link);
    for (const std::string& target : {std::string(STDOUT_TARGET), std::string("/dev/stdout"), std::string("/dev/fd/1"),
                                     std::string("/proc/self/fd/1"), link}) {
        SCOPED_TRACE(target);
        write_file(out, "header\n");
        const ino_t before = inode(out);
        const int fd = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        args = common;
        args.push_back(target);
        const Finished f = run_with_stdout(args, fd);
        ::close(fd);
        EXPECT_EQ(f.status, 0) << f.err;
        EXPECT_EQ(f.err, "");
        EXPECT_TRUE(read_file(out) == "header\n" + rows);
        EXPECT_EQ(inode(out), before);
        EXPECT_TRUE(work_contents().empty());
    }

    write_file(out, "an older and longer file than the new one, " + std::string(rows.size(), 'x'));
    const ino_t before = inode(out);
    const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);  // this process's, not the child's
    ASSERT_GE(fd, 0);
    args = common;
    args.push_back("/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd));
    const Finished f = run(args);
    ::close(fd);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_TRUE(read_file(out) == rows);
    EXPECT_EQ(inode(out), before);
}

// Standard output that cannot take the rows fails with one line naming it,
// before any row is made when it is not open for writing. A reader that goes
// away ends the program as it ends any writer in a pipeline, by SIGPIPE.
TEST_F(GeneratorTest, UnwritableStandardOutputFails) {
    const fs::path read_only = root_ / "read-only.txt";
    write_file(read_only, "kept\n");
    int reader_gone[2];
    ASSERT_EQ(::pipe2(reader_gone, O_CLOEXEC), 0);
    ::close(reader_gone[0]);
    const struct {
        const char* name;
        int fd;  // closed when negative
        int status;
        std::string err;
    } cases[] = {
        {"/dev/full", ::open("/dev/full", O_WRONLY | O_CLOEXEC), 1,
         "veltrano-gen: cannot write standard output: No space left on device (os error 28)\n"},
        {"closed", -1, 1, "veltrano-gen: cannot write standard output: Bad file descriptor (os error 9)\n"},
        {"read only", ::open(read_only.c_str(), O_RDONLY | O_CLOEXEC), 1,
         "veltrano-gen: cannot write standard output: Bad file descriptor (os error 9)\n"},
        {"a pipe without reader", reader_gone[1], 128 + SIGPIPE, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Finished f = run_with_stdout({"-n", "1e6", "-o", "-"}, c.fd);
        if (c.fd >= 0) ::close(c.fd);
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.err, c.err);
        EXPECT_TRUE(work_contents().empty());
    }
    EXPECT_EQ(read_file(read_only), "kept\n");
}

// A write that fails part-way (here at a file size limit) removes the
// unfinished file and keeps the old one.
TEST_F(GeneratorTest, FailedWriteRemovesTheUnfinishedFile) {
    write_file(path("m.txt"), "old\n");
    const auto before = work_contents();
    const Finished f = run({"-n", "1000000", "-o", path("m.txt")}, 1 << 20);
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err.find("veltrano-gen: cannot write " + path("m.txt") + ": File too large"), std::string::npos)
        << f.err;
    EXPECT_EQ(work_contents(), before);
}

// Interrupted once the temporary file is being written: it goes, the old
// file stays, and the status and the message tell which signal.
TEST_F(GeneratorTest, InterruptedRunRemovesTheUnfinishedFile) {
    write_file(path("m.txt"), "old\n");
    const auto before = work_contents();
    const struct {
        int signal;
        int status;
        const char* name;
    } cases[] = {{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}, {SIGHUP, 129, "SIGHUP"}};
    for (const auto& [signal, status, name] : cases) {
        SCOPED_TRACE(name);
        // Far more rows than can be written before the signal; the size
        // limit only caps a runaway.
        const pid_t pid = start_generator(io_, work_, {"-n", "1e9", "-o", path("m.txt")}, rlim_t{4} << 30);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool writing = false;
        while (!writing && std::chrono::steady_clock::now() < give_up) {
            for (const auto& e : fs::directory_iterator(work_)) {
                std::error_code gone;  // the listing may name a file that has just gone
                writing = writing || (e.path().filename().string().rfind(".m.txt.", 0) == 0 && e.file_size(gone) > 0);
            }
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(pid, writing ? signal : SIGKILL);
        const Finished f = wait_for(pid, io_);
        ASSERT_TRUE(writing) << "no temporary file appeared";
        EXPECT_EQ(f.status, status) << f.err;
        EXPECT_EQ(f.err,
                  "veltrano-gen: interrupted by " + std::string(name) + ": " + path("m.txt") + " was not written\n");
        EXPECT_EQ(work_contents(), before);
    }

    // Written in place, the output is what it is when the signal comes.
    const fs::path out = root_ / "out.txt";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const pid_t pid = start_generator(io_, work_, {"-n", "1e9", "-o", "/dev/stdout"}, rlim_t{4} << 30, fd);
    ::close(fd);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ignored;
    while (fs::file_size(out, ignored) == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGINT);
    const Finished f = wait_for(pid, io_);
    EXPECT_EQ(f.status, 130);
    EXPECT_EQ(f.err, "veltrano-gen: interrupted by SIGINT: /dev/stdout was left incomplete\n");
    EXPECT_GT(fs::file_size(out), 0u);
}

}  // namespace
