// Golden tests of the program as a whole: exact standard output, standard
// error and exit status for tiny inputs, for every option and every kind of
// input the command line takes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "results/utf8.h"
#include "golden.h"
#include "programs/version.h"

namespace {

using Cli = ProgramTest;

constexpr const char* OSLO_LIMA = "Oslo;-3.7\nLima;19.2\nOslo;4.1\n";
constexpr const char* OSLO_LIMA_REPORT = "{Lima=19.2/19.2/19.2, Oslo=-3.7/0.2/4.1}\n";

TEST_F(Cli, HelpAndVersionWithoutAnyFile) {
    for (const char* arg : {"-h", "--help"}) {
        expect_run(run({arg}), 0, help, "", arg);
        expect_run(run({"missing.txt", arg}), 0, help, "", arg);
    }
    for (const char* arg : {"-V", "--version"}) expect_run(run({arg}), 0, "veltrano " VELTRANO_VERSION "\n", "", arg);
}

// Anything that starts with "-" and is not an option is a mistake in the
// command line, not a file to look for; so is an option with a bad value.
TEST_F(Cli, UsageErrors) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--treads", "2"}, "unknown option \"--treads\""},
        {{"-x"}, "unknown option \"-x\""},
        {{"-help"}, "unknown option \"-help\""},
        {{"2", "-t", "2", "-q", "--", "-x"}, "unknown option \"-q\""},
        {{"a\xFF", "--\xFF"}, "unknown option \"--\\xFF\""},
        {{"-t", "0"}, "--threads: takes a whole number of workers from 1 to 1024, not '0'"},
        {{"--threads=1025"}, "--threads: takes a whole number of workers from 1 to 1024, not '1025'"},
        {{"-t", "two"}, "--threads: takes a whole number of workers from 1 to 1024, not 'two'"},
        {{"--format", "xml"}, "--format: takes text, json or csv, not 'xml'"},
        {{"-t", "0x10"}, "--threads: takes a whole number of workers from 1 to 1024, not '0x10'"},
        {{"-t", "+4", "2"}, "--threads: takes a whole number of workers from 1 to 1024, not '+4'"},
        {{"-t", " 4", "2"}, "--threads: takes a whole number of workers from 1 to 1024, not ' 4'"},
        {{"-t", "\x1B[2J"}, "--threads: takes a whole number of workers from 1 to 1024, not '\\x1B[2J'"},
        // Nothing after '=' is an empty value, not a sign to take the next
        // argument for it.
        {{"--threads=", "4", "2"}, "--threads: takes a whole number of workers from 1 to 1024, not ''"},
        {{"--threads=", "2"}, "--threads: takes a whole number of workers from 1 to 1024, not ''"},
        {{"--format=", "csv", "2"}, "--format: takes text, json or csv, not ''"},
        {{"--threads"}, "--threads: takes a whole number of workers from 1 to 1024, and none is given"},
        {{"2", "--format"}, "--format: takes text, json or csv, and none is given"},
        // A flag takes no value: "--help=0" asks for no help, and is wrong.
        {{"--help=0", "2"}, "--help: takes no value, not '0'"},
        {{"2", "--version=false"}, "--version: takes no value, not 'false'"},
        {{"-t", "2", "--threads=3", "2"}, "--threads: given more than once"},
        {{"--format", "csv", "--format=json", "2"}, "--format: given more than once"},
        {{"--skip-header=yes", "2"}, "--skip-header: takes no value, not 'yes'"},
    };
    put("2", OSLO_LIMA);
    for (const auto& [args, what] : cases) expect_run(run(args), 2, "", usage_error(what), args[0]);
}

// Paths are the bytes they are: "--" ends the options, "./-" is a file
// named "-", and a name that is not UTF-8 opens like any other; messages
// show such a name with its bytes escaped.
TEST_F(Cli, InputPaths) {
    expect_run(run({}), 1, "", open_failure("measurements.txt", "No such file or directory (os error 2)"));
    put("measurements.txt", "a;1.0\n");
    expect_run(run({}), 0, "{a=1.0/1.0/1.0}\n", "");
    put("-", "dash;1.0\n");
    put("-x", "x;2.0\n");
    expect_run(run({"./-"}), 0, "{dash=1.0/1.0/1.0}\n", "");
    expect_run(run({"--", "-x", "./-"}), 0, "{dash=1.0/1.0/1.0, x=2.0/2.0/2.0}\n", "");
    expect_run(run({"./-x"}), 0, "{x=2.0/2.0/2.0}\n", "");
    expect_run(run({""}), 1, "", open_failure("", "No such file or directory (os error 2)"));

    put("Z\xFFrich\x01.txt", "Z\xC3\xBCrich;1.5\n");
    expect_run(run({"Z\xFFrich\x01.txt"}), 0, "{Z\xC3\xBCrich=1.5/1.5/1.5}\n", "");
    expect_run(run({"gone\xC3.txt"}), 1, "", open_failure("gone\\xC3.txt", "No such file or directory (os error 2)"));

    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    expect_run(run({"sub"}), 1, "", open_failure("sub", "Is a directory (os error 21)"));
}

// Several inputs make one report, each file's rows its own: a last row
// without a newline still ends at the end of its file. A malformed row is
// named with its own file and line; a missing file is found before any is
// read.
TEST_F(Cli, SeveralFiles) {
    put("a.txt", OSLO_LIMA);
    put("b.txt", "Lima;-1.0\nOslo;0.5");
    put("c.txt", "Rome;20.0\n");
    const std::string report = "{Lima=-1.0/9.1/19.2, Oslo=-3.7/0.3/4.1, Rome=20.0/20.0/20.0}\n";
    expect_run(run({"a.txt", "b.txt", "c.txt"}), 0, report, "");
    expect_run(run({"c.txt", "b.txt", "a.txt"}), 0, report, "");
    expect_run(run({"a.txt", "a.txt"}), 0, "{Lima=19.2/19.2/19.2, Oslo=-3.7/0.2/4.1}\n", "");

    put("bad.txt", "Rome;20.0\nRome;20\n");
    expect_run(run({"a.txt", "bad.txt", "b.txt"}), 65, "",
               "veltrano: bad.txt:2: malformed row at byte 10 (no '.' in the temperature): \"Rome;20\"\n"
               "veltrano: write temperatures with exactly one digit after the point, e.g. 5.0\n");
    // The first malformed row in the order the files are named.
    put("worse.txt", "x\n");
    expect_run(run({"worse.txt", "bad.txt"}), 65, "",
               "veltrano: worse.txt:1: malformed row at byte 0 (no ';' before the line end): \"x\"\n");
    // Files that cannot be opened are named before any row is read, however
    // early the malformed rows come.
    expect_run(run({"bad.txt", "missing.txt"}), 1, "",
               open_failure("missing.txt", "No such file or directory (os error 2)"));
    expect_run(run({"a.txt", "bad.txt", "missing.txt", "sub"}), 1, "",
               open_failure("missing.txt", "No such file or directory (os error 2)"));
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    expect_run(run({"bad.txt", "sub", "missing.txt"}), 1, "", open_failure("sub", "Is a directory (os error 21)"));
    // One that may not be read: FaultAsUser.UnreadableFileIsNamedBeforeAnyRow.
}

// A malformed row's reason names the byte at fault, and where it stands.
TEST_F(Cli, MalformedRowReasons) {
    const std::pair<std::string, std::string> rows[] = {
        {"Oslo;1,5", "',' (0x2C) has no place in a temperature"},
        {"Oslo; 1.5", "a space has no place in a temperature"},
        {"Oslo;1.5 ", "a space after the temperature"},
        {"Oslo;1.5\t", "a tab after the temperature"},
        {"Oslo;1.5;", "';' (0x3B) after the temperature"},
        {"Oslo;1.\xC2\x9B", "'\\xC2' has no place in a temperature"},
    };
    for (const auto& [row, reason] : rows) {
        put("m.txt", "Lima;2.0\n" + row + "\n");
        expect_run(run({"m.txt"}), 65, "",
                   "veltrano: m.txt:2: malformed row at byte 9 (" + reason + "): " + quote_text(row) + "\n", row);
    }
}

// A header line: a first row with a ';' and no digit after it is named with
// a hint to skip it; --skip-header skips the first line of every input, file
// or pipe, and lines are still counted from it.
TEST_F(Cli, HeaderLines) {
    put("h.txt", "station;temperature\nOslo;1.0\n");
    put("crlf.txt", "\xEF\xBB\xBFstation;temperature (C)\r\nLima;2.0\r\n");
    const std::string hint = "veltrano: if the first line is a header, skip it with --skip-header\n";
    expect_run(run({"h.txt"}), 65, "",
               "veltrano: h.txt:1: malformed row at byte 0 ('t' (0x74) has no place in a temperature): "
               "\"station;temperature\"\n" + hint);
    expect_run(run({"crlf.txt"}), 65, "",
               "veltrano: crlf.txt:1: malformed row at byte 3 ('t' (0x74) has no place in a temperature): "
               "\"station;temperature (C)\\r\"\n" + hint);
    const std::string report = "{Lima=2.0/2.0/2.0, Oslo=1.0/1.0/1.0}\n";
    expect_run(run({"--skip-header", "h.txt", "crlf.txt"}), 0, report, "");
    expect_run(run_shell("cat crlf.txt | \"$0\" h.txt - --skip-header"), 0, report, "");

    // Not a header: no ';', a digit after it, or past the first line.
    put("x.txt", "Oslo 1.0\n");
    put("comma.txt", "Oslo;1,5\n");
    put("late.txt", "Oslo;1.0\nstation;temperature\n");
    expect_run(run({"x.txt"}), 65, "",
               "veltrano: x.txt:1: malformed row at byte 0 (no ';' before the line end): \"Oslo 1.0\"\n");
    expect_run(run({"comma.txt"}), 65, "",
               "veltrano: comma.txt:1: malformed row at byte 0 (',' (0x2C) has no place in a temperature): "
               "\"Oslo;1,5\"\n");
    expect_run(run({"late.txt"}), 65, "",
               "veltrano: late.txt:2: malformed row at byte 9 ('t' (0x74) has no place in a temperature): "
               "\"station;temperature\"\n");
    // Skipped, a header's lines still count, and so do its bytes.
    put("bad.txt", "station;temperature\nOslo;1.0\nOslo;1.25\n");
    const std::string bad = "veltrano: bad.txt:3: malformed row at byte 29 (more than one digit after the "
                            "temperature's point): \"Oslo;1.25\"\n"
                            "veltrano: write temperatures with exactly one digit after the point, e.g. 5.0\n";
    expect_run(run({"--skip-header", "h.txt", "bad.txt"}), 65, "", bad);
    expect_run(run_shell("cat bad.txt | \"$0\" --skip-header -"), 65, "",
               "veltrano: standard input" + bad.substr(bad.find(':', 10)));
    // A second header line is a row: no hint, the first line was skipped.
    put("two.txt", "station;temperature\nstation;temperature\n");
    expect_run(run({"--skip-header", "two.txt"}), 65, "",
               "veltrano: two.txt:2: malformed row at byte 20 ('t' (0x74) has no place in a temperature): "
               "\"station;temperature\"\n");
    // A file of a header alone has no rows; an empty one neither.
    put("alone.txt", "station;temperature");
    put("empty.txt", "");
    expect_run(run({"--skip-header", "alone.txt", "empty.txt"}), 0, "{}\n", "");
}

// "-" is standard input: a file, a pipe, or both and a file.
TEST_F(Cli, StandardInput) {
    put("a.txt", OSLO_LIMA);
    put("b.txt", "Rome;20.0");
    ChildSetup from_file;
    from_file.stdin_path = dir_ + "/a.txt";
    expect_run(run({"-"}, StdoutMode::pipe, from_file), 0, OSLO_LIMA_REPORT, "");
    expect_run(run_shell("cat a.txt | \"$0\" -"), 0, OSLO_LIMA_REPORT, "");
    expect_run(run_shell("cat b.txt | \"$0\" a.txt -"), 0,
               "{Lima=19.2/19.2/19.2, Oslo=-3.7/0.2/4.1, Rome=20.0/20.0/20.0}\n", "");
    expect_run(run_shell("printf 'x\\n' | \"$0\" -"), 65, "",
               "veltrano: standard input:1: malformed row at byte 0 (no ';' before the line end): \"x\"\n");

    // Rows given on standard input without "-", and no measurements.txt: the
    // message says how to read them; not when standard input is /dev/null,
    // or a file is named.
    const std::string missing = "veltrano: measurements.txt: No such file or directory (os error 2)\n";
    const std::string rest = "\n" + usage + "\n";
    expect_run(run_shell("cat a.txt | \"$0\""), 1, "",
               missing + "veltrano: standard input is a pipe: to read it, name it as -\n" + rest);
    expect_run(run({}, StdoutMode::pipe, from_file), 1, "",
               missing + "veltrano: standard input is a file: to read it, name it as -\n" + rest);
    expect_run(run({}), 1, "", missing + rest);
    expect_run(run_shell("cat a.txt | \"$0\" measurements.txt"), 1, "", missing + rest);
}

// Standard input and output that do not block (O_NONBLOCK, which whoever
// made them may have set): the program waits for a writer and a reader
// slower than itself, and prints the report it prints otherwise.
TEST_F(Cli, StandardStreamsThatDoNotBlock) {
    std::string rows;
    for (int i = 0; i < 20000; ++i) rows += "station number " + std::to_string(i) + ";1.5\n";
    put("many.txt", rows);
    const RunResult plain = run({"many.txt"});
    ASSERT_EQ(plain.status, 0);
    ASSERT_GT(plain.out.size(), size_t{1} << 18);  // more than a pipe holds
    ChildSetup nonblocking;
    nonblocking.nonblocking = true;
    expect_run(run({"many.txt"}, StdoutMode::pipe, nonblocking), 0, plain.out, "", "standard output");
    nonblocking.stdin_data = rows;
    expect_run(run({"-"}, StdoutMode::pipe, nonblocking), 0, plain.out, "", "standard input");
}

// The number of workers changes nothing in the outcome; nor does running
// on one processor.
TEST_F(Cli, Threads) {
    std::string rows;
    for (int i = 0; i < 200000; ++i) rows += std::to_string(i % 97) + ";" + std::to_string(i % 199 - 99) + ".5\n";
    put("rows.txt", rows);
    const RunResult one = run({"-t", "1", "rows.txt"});
    ASSERT_EQ(one.status, 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-t3", "rows.txt"}, {"--threads", "8", "rows.txt"}, {"--threads=2", "rows.txt"}, {"rows.txt"}}) {
        expect_run(run(args), 0, one.out, "", args[0]);
    }
    ChildSetup one_cpu;
    one_cpu.only_cpu = 0;
    expect_run(run({"rows.txt"}, StdoutMode::pipe, one_cpu), 0, one.out, "");
}

// The formats for programs, on names a program could not split out of the
// text line: '"', ',', '=', ", ", control bytes, bytes that are not UTF-8.
TEST_F(Cli, JsonAndCsv) {
    put("names.txt", std::string("a\"b;1.0\nc,d;-2.5\ne=f/g, h;0.0\nt\tab\x01;99.9\nbad\xFF;-99.9\ncr\rx;5.0\n") +
                         "a\"b;3.0\n");
    expect_run(run({"--format", "json", "names.txt"}), 0,
               "[\n"
               "  {\"station\": \"a\\\"b\", \"min\": 1.0, \"mean\": 2.0, \"max\": 3.0, \"count\": 2, \"sum\": 4.0},\n"
               "  {\"station\": \"bad\xEF\xBF\xBD\", \"min\": -99.9, \"mean\": -99.9, \"max\": -99.9, \"count\": 1, "
               "\"sum\": -99.9},\n"
               "  {\"station\": \"c,d\", \"min\": -2.5, \"mean\": -2.5, \"max\": -2.5, \"count\": 1, \"sum\": -2.5},\n"
               "  {\"station\": \"cr\\rx\", \"min\": 5.0, \"mean\": 5.0, \"max\": 5.0, \"count\": 1, \"sum\": 5.0},\n"
               "  {\"station\": \"e=f/g, h\", \"min\": 0.0, \"mean\": 0.0, \"max\": 0.0, \"count\": 1, \"sum\": 0.0},\n"
               "  {\"station\": \"t\\tab\\u0001\", \"min\": 99.9, \"mean\": 99.9, \"max\": 99.9, \"count\": 1, "
               "\"sum\": 99.9}\n"
               "]\n",
               "");
    expect_run(run({"--format=csv", "names.txt"}), 0,
               "station,min,mean,max,count,sum\r\n"
               "\"a\"\"b\",1.0,2.0,3.0,2,4.0\r\n"
               "bad\xEF\xBF\xBD,-99.9,-99.9,-99.9,1,-99.9\r\n"
               "\"c,d\",-2.5,-2.5,-2.5,1,-2.5\r\n"
               "\"cr\rx\",5.0,5.0,5.0,1,5.0\r\n"
               "\"e=f/g, h\",0.0,0.0,0.0,1,0.0\r\n"
               "t\tab\x01,99.9,99.9,99.9,1,99.9\r\n",
               "");
    expect_run(run({"--format", "text", "names.txt"}), 0,
               "{a\"b=1.0/2.0/3.0, bad\xEF\xBF\xBD=-99.9/-99.9/-99.9, c,d=-2.5/-2.5/-2.5, cr\rx=5.0/5.0/5.0, "
               "e=f/g, h=0.0/0.0/0.0, t\tab\x01=99.9/99.9/99.9}\n",
               "");
    put("empty.txt", "");
    expect_run(run({"--format", "json", "empty.txt"}), 0, "[]\n", "");
    expect_run(run({"--format", "csv", "empty.txt"}), 0, "station,min,mean,max,count,sum\r\n", "");
    expect_run(run({"empty.txt"}), 0, "{}\n", "");
}

// A UTF-8 byte-order mark at the start of a file is not part of a name; one
// anywhere else is.
TEST_F(Cli, ByteOrderMark) {
    put("bom.txt", "\xEF\xBB\xBFOslo;1.0\nOslo;3.0\n");
    expect_run(run({"bom.txt"}), 0, "{Oslo=1.0/2.0/3.0}\n", "");
    expect_run(run_shell("cat bom.txt | \"$0\" - bom.txt"), 0, "{Oslo=1.0/2.0/3.0}\n", "");
    put("late.txt", "Oslo;1.0\n\xEF\xBB\xBFOslo;3.0\n");
    expect_run(run({"late.txt"}), 0, "{Oslo=1.0/1.0/1.0, \xEF\xBB\xBFOslo=3.0/3.0/3.0}\n", "");
}

// Names and rows in messages: control characters (C0, DEL, C1), the
// bidirectional overrides and isolates, and bytes that are not UTF-8 are
// shown as \xHH, so that neither can move the cursor, recolour the terminal
// or reorder the line; other UTF-8 text is shown as it is.
TEST_F(Cli, MessagesEscapeWhatWouldControlTheTerminal) {
    const std::string name = "Z\xC3\xBCrich \xC2\x9B" "31m\xE2\x80\xAE\xE2\x81\xA6\x7F.txt";
    const std::string shown = "Z\xC3\xBCrich \\xC2\\x9B31m\\xE2\\x80\\xAE\\xE2\\x81\\xA6\\x7F.txt";
    expect_run(run({name}), 1, "", open_failure(shown, "No such file or directory (os error 2)"));
    put(name, "Oslo;1.0\n\x1B[2J\xC2\x85\xE2\x80\xAA\xE2\x81\xA9\xE2\x80\xA9\xC2\xA0x\n");
    expect_run(run({name}), 65, "",
               "veltrano: " + shown + ":2: malformed row at byte 9 (no ';' before the line end): "
               "\"\\x1B[2J\\xC2\\x85\\xE2\\x80\\xAA\\xE2\\x81\\xA9\xE2\x80\xA9\xC2\xA0x\"\n");
}

// A compressed file, or standard input, is read as the rows it holds: made
// by each format's tool, in one member and in several, it gives the plain
// file's report, read by offset or through a pipe, with any workers; text
// whose first name is a format's magic is text.
TEST_F(Cli, CompressedInputsAreRead) {
    std::string rows;
    for (int i = 0; i < 30000; ++i) {
        rows += "Station " + std::to_string(i * 7919 % 401) + ";" + std::to_string(i % 99 - 49) + "." +
                std::to_string(i % 10) + "\n";
    }
    put("m.txt", rows);
    const RunResult plain = run({"m.txt"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const std::string tool : {"gzip", "zstd -q", "xz", "bzip2"}) {
        // One member, and two: the rows cut mid-row.
        const RunResult made = run_shell("set -e; " + tool + " -c m.txt > one; head -c 100007 m.txt | " + tool +
                                         " -c > two; tail -c +100008 m.txt | " + tool + " -c >> two");
        ASSERT_EQ(made.status, 0) << made.err;
        for (const std::string file : {"one", "two"}) {
            for (const std::string threads : {"1", "3"}) {
                expect_run(run({file, "-t", threads}), 0, plain.out, "", tool + " " + file);
                expect_run(run_shell("cat " + file + " | \"$0\" -t " + threads + " -"), 0, plain.out, "",
                           tool + " " + file + " piped");
            }
        }
    }
    const std::string magics[] = {std::string("\x1F\x8B\x08", 3), std::string("\x28\xB5\x2F\xFD", 4),
                                  std::string("\xFD" "7zXZ\x00", 6), "BZh91AY&SY"};
    for (const std::string& magic : magics) {
        // The same report as the same rows in another order.
        put("magic.txt", magic + ";12.3\nOslo;1.0\n");
        put("other.txt", "Oslo;1.0\n" + magic + ";12.3\n");
        const RunResult other = run({"other.txt"});
        ASSERT_EQ(other.status, 0) << other.err;
        expect_run(run({"magic.txt"}), 0, other.out, "", magic);
        expect_run(run_shell("cat magic.txt | \"$0\" -"), 0, other.out, "", magic);
    }
    put("bz.txt", "BZh91AY&SY;12.3\n");
    expect_run(run({"bz.txt"}), 0, "{BZh91AY&SY=12.3/12.3/12.3}\n", "");
}

// Damaged compressed data: one line that names the file and what is wrong,
// status 65, nothing on standard output; the same through a pipe.
TEST_F(Cli, DamagedCompressedData) {
    std::string rows;
    for (int i = 0; i < 20000; ++i) rows += "Station " + std::to_string(i % 97) + ";" + std::to_string(i % 50) + ".5\n";
    put("m.txt", rows);
    struct Case {
        std::string tool, damage, says;
    };
    const Case cases[] = {
        {"gzip", "head -c 5000", "the gzip data ends before its last member is complete"},
        {"zstd -q", "head -c 300", "the zstd data ends before its last frame is complete"},
        {"xz", "head -c -3", "the xz data ends before its last stream is complete"},
        {"bzip2", "head -c 2000", "the bzip2 data ends before its last stream is complete"},
        {"gzip", "cat - <(printf 'garbage!')", "the gzip data is followed by bytes that are not gzip data"},
        {"xz", "cat - <(printf 'garbage!')", "the xz data is followed by bytes that are not xz data"},
        // The check of the plain bytes, at the end of the member.
        {"gzip", "perl -0777 -pe 'substr($_, -8, 1) ^= chr(1)'", "the gzip data is damaged ("},
        {"zstd -q", "perl -0777 -pe 'substr($_, -2, 1) ^= chr(1)'", "the zstd data is damaged ("},
        {"bzip2", "perl -0777 -pe 'substr($_, 200, 1) ^= chr(255)'", "the bzip2 data is damaged ("},
    };
    for (const Case& c : cases) {
        const RunResult made = run_shell("set -e; " + c.tool + " -c m.txt | " + c.damage + " > m.txt.z");
        ASSERT_EQ(made.status, 0) << made.err;
        for (const auto& [r, name] : {std::pair{run({"m.txt.z"}), std::string("m.txt.z")},
                                      std::pair{run_shell("cat m.txt.z | \"$0\" -t 2 -"), std::string("standard input")}}) {
            EXPECT_EQ(r.status, 65) << c.tool << " " << c.damage << ": " << r.err;
            EXPECT_EQ(r.out, "") << c.tool << " " << c.damage;
            EXPECT_EQ(r.err.rfind("veltrano: " + name + ": " + c.says, 0), 0u) << c.tool << " " << c.damage << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}

// Standard output that cannot take the report: the message and the
// input/output status. A closed one was opened on /dev/null at start-up:
// the report goes nowhere, without an error.
TEST_F(Cli, StandardOutputFailures) {
    put("data.txt", "a;1.0\n");
    const std::string full = "veltrano: failed printing to stdout: No space left on device (os error 28)\n";
    expect_run(run({"data.txt"}, StdoutMode::dev_full), 74, "", full);
    expect_run(run({"--version"}, StdoutMode::dev_full), 74, "", full);
    const std::string broken = "veltrano: failed printing to stdout: Broken pipe (os error 32)\n";
    expect_run(run({"data.txt"}, StdoutMode::broken_pipe), 74, "", broken);
    expect_run(run({"--help"}, StdoutMode::broken_pipe), 74, "", broken);
    expect_run(run({"data.txt"}, StdoutMode::closed), 0, "", "");

    // A reader that goes away after the first bytes of a report larger than
    // a pipe holds.
    std::string rows;
    for (int i = 0; i < 20000; ++i) rows += "station number " + std::to_string(i) + ";1.5\n";
    put("many.txt", rows);
    expect_run(run_shell("\"$0\" many.txt | head -c 10; echo \" ${PIPESTATUS[0]}\""), 0, "{station n 74\n", broken);
}

}  // namespace
