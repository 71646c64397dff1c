// Helpers shared by the tests and the fuzz targets: inputs in exactly-sized
// heap buffers (so that AddressSanitizer sees any read past the input), against
// an inaccessible page, or in memory files read every way the program reads;
// reports of both paths, and generated rows.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "run/aggregate.h"
#include "input/decompress.h"
#include "input/input_start.h"
#include "results/report.h"
#include "platform/input_file.h"
#include "engine/chunk_scanner.h"
#include "engine/station_table.h"
#include "engine/row_parser.h"

// A copy of `bytes` in a heap block of exactly its size.
class OwnedInput {
public:
    explicit OwnedInput(const std::string& bytes)
        : data_(new unsigned char[bytes.size() == 0 ? 1 : bytes.size()]), len_(bytes.size()) {
        std::copy(bytes.begin(), bytes.end(), data_.get());
    }
    MappedInput input() const { return MappedInput{data_.get(), len_}; }

private:
    std::unique_ptr<unsigned char[]> data_;
    uint64_t len_;
};

// A copy of the input with `readable_before` bytes before it and
// `readable_after` after it, placed so that an inaccessible page begins just
// past the readable bytes after it (GuardAt::end) or ends just before the
// readable bytes before it (GuardAt::start): any read beyond faults at once,
// whether or not it lands in memory that the sanitizer watches. The readable
// bytes before the input are separators, those after it newlines.
enum class GuardAt { end, start };
class GuardedInput {
public:
    GuardedInput(const uint8_t* data, size_t size, size_t readable_after = 0, size_t readable_before = 0,
                 GuardAt guard_at = GuardAt::end) {
        const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t span = readable_before + size + readable_after;
        const size_t data_pages = (span + page - 1) / page;
        map_bytes_ = (data_pages + 1) * page;
        void* map = ::mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) std::abort();
        map_ = static_cast<unsigned char*>(map);
        unsigned char* const guard = guard_at == GuardAt::end ? map_ + data_pages * page : map_;
        unsigned char* const readable = guard_at == GuardAt::end ? map_ : map_ + page;
        if (::mprotect(guard, page, PROT_NONE) != 0) std::abort();
        unsigned char* const first = guard_at == GuardAt::end ? guard - span : readable;
        unsigned char* const start = first + readable_before;
        std::memset(first, ';', readable_before);
        if (size != 0) std::memcpy(start, data, size);
        std::memset(start + size, '\n', readable_after);
        // Read-only like the program's mapping of the file.
        if (data_pages != 0 && ::mprotect(readable, data_pages * page, PROT_READ) != 0) std::abort();
        input_ = MappedInput{start, size};
    }
    explicit GuardedInput(const std::string& bytes, size_t readable_after = 0, size_t readable_before = 0,
                          GuardAt guard_at = GuardAt::end)
        : GuardedInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), readable_after,
                       readable_before, guard_at) {}
    GuardedInput(const GuardedInput&) = delete;
    GuardedInput& operator=(const GuardedInput&) = delete;
    ~GuardedInput() { ::munmap(map_, map_bytes_); }

    const MappedInput& input() const { return input_; }

private:
    unsigned char* map_ = nullptr;
    size_t map_bytes_ = 0;
    MappedInput input_;
};

// The key of the tests' tables and runs, fixed so that they repeat: where a
// name goes in a table depends on it, what a run reports never.
inline const NameKey TEST_KEY = fixed_name_key(1);

// Runs `body(name)` with each scanner that this processor runs forced in
// turn, widest first, then goes back to the one the program would choose.
template <typename Body>
void for_each_scan_kernel(Body body) {
    size_t count = 0;
    const ScanKernel* kernels = scan_kernels(count);
    const std::string chosen = current_scan_kernel().name;
    for (size_t i = 0; i < count; ++i) {
        if (use_scan_kernel(kernels[i].name)) body(kernels[i].name);
    }
    use_scan_kernel(chosen.c_str());
}

// The fast path over `rows` (which end with a newline) as one chunk, its
// allowances against an inaccessible page: just past the over-read one, then
// just before the under-read one. Whatever the rows, the scan stays within
// them, and both placements read alike: whether the rows are well formed,
// and then how many there are; so does every scanner.
inline bool scans_stay_within_allowances(const std::string& rows) {
    std::vector<ScannedRows> seen;
    for_each_scan_kernel([&](const char*) {
        for (GuardAt at : {GuardAt::end, GuardAt::start}) {
            const GuardedInput guarded(rows, SCAN_OVERREAD_BYTES, SCAN_UNDERREAD_BYTES, at);
            StationTable table = create_table(TEST_KEY);
            seen.push_back(scan_rows(table, guarded.input().base, 0, rows.size() - 1));
            release_table(table);
        }
    });
    for (const ScannedRows& s : seen) {
        if (s.well_formed != seen[0].well_formed || (s.well_formed && s.rows != seen[0].rows)) return false;
    }
    return true;
}

// An input in memory with the behaviour of a regular file (a size, pread,
// mmap), so that every way of reading runs without touching the disk.
class MemoryFile {
public:
    explicit MemoryFile(const std::string& bytes) : fd_(::memfd_create("veltrano-test", MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        ::lseek(fd_, 0, SEEK_SET);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Every way the program reads an input: a file mapped, a file read into the
// workers' buffers, a stream read in sequence, and bytes in memory (here
// against an inaccessible page, so that a read past them faults).
enum class Way { mapped, read, stream, memory };
inline constexpr Way READ_MODES[] = {Way::mapped, Way::read, Way::stream, Way::memory};

inline const char* mode_name(Way mode) {
    switch (mode) {
        case Way::mapped: return "mapped";
        case Way::read: return "read";
        case Way::stream: return "stream";
        case Way::memory: return "memory";
    }
    return "?";
}

// The whole aggregation of `bytes` with `workers` workers, read as `mode`
// says, its hashes under `key`.
inline AggregateResult aggregate_bytes(const std::string& bytes, unsigned workers, Way mode, RowRange range = {},
                                       bool skip_header = false, const NameKey& key = TEST_KEY) {
    AggregateOptions options;
    options.workers = workers;
    options.range = range;
    options.skip_header = skip_header;
    options.key = key;
    if (mode == Way::memory) {
        const GuardedInput guarded(bytes);
        return aggregate_memory(guarded.input().base, guarded.input().len, options);
    }
    const MemoryFile file(bytes);
    options.mode = mode == Way::mapped ? ReadMode::mapped : mode == Way::read ? ReadMode::read : ReadMode::stream;
    return aggregate_descriptor(file.fd(), options);
}
// The report line of `totals`, as the program writes it.
inline std::string report_text(const TotalsMap& totals) {
    std::string text;
    write_report(totals, [&text](std::string_view piece) { text += piece; });
    return text;
}

// One station's totals under a name, as a test writes them.
using Record = std::pair<std::string, Totals>;
inline Record record(std::string name, int32_t min, int64_t sum, int32_t max, uint64_t count) {
    return {std::move(name), Totals{.sum = sum, .count = count, .min = min, .max = max}};
}
using RecordLists = std::vector<std::vector<Record>>;

// The totals of `records` in a map: in report order (report_less), each
// taken in at the map's end (try_emplace), a name's second record merged
// into its first (merge_totals).
inline TotalsMap totals_in_order(std::vector<Record> records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return report_less(a.first, b.first); });
    TotalsMap totals;
    for (const auto& [name, t] : records) {
        if (totals.try_emplace(name, t).second) continue;
        TotalsMap again;
        again.try_emplace(name, t);
        merge_totals(totals, again);
    }
    return totals;
}

// The totals of lists of records, one entry per name, as the product merges
// parts: each list's map merged into the whole in turn (merge_totals), which
// throws std::overflow_error rather than wrap.
inline TotalsMap merged_totals(const RecordLists& lists) {
    TotalsMap all;
    for (const auto& list : lists) merge_totals(all, totals_in_order(list));
    return all;
}

inline TotalsMap fast_totals(const std::string& bytes, unsigned workers, Way mode = Way::read) {
    return aggregate_bytes(bytes, workers, mode).totals;
}
inline std::string fast_report(const std::string& bytes, unsigned workers, Way mode = Way::read) {
    return report_text(fast_totals(bytes, workers, mode));
}

// What the byte-at-a-time path makes of a whole input: its totals, kept in a
// plain hash map of its own (nothing of the station table) and then merged,
// or its first malformed row.
struct Reading {
    TotalsMap totals;
    RowFault fault = RowFault::none;
    uint64_t line = 0;    // of the first malformed row
    uint64_t offset = 0;
    // Compressed data that is damaged: the run fails at it, or at a
    // malformed row decoded before it.
    bool damaged = false;
    uint8_t byte = 0;         // of the first malformed row, as ParsedRow's
    bool unknown = false;     // decoded to more than the reference decodes: any outcome
};
// The plain bytes of a compressed input, decoded whole, in one call per
// piece; nothing when damaged, and `too_many` past `limit` bytes.
inline std::optional<std::string> decode_whole(Compression format, const unsigned char* bytes, size_t n,
                                               bool& too_many, size_t limit = size_t{64} << 20) {
    Decoder decoder(format);
    std::string plain;
    too_many = false;
    for (size_t at = 0;;) {
        const size_t had = plain.size();
        if (had >= limit) {
            too_many = true;
            return plain;
        }
        plain.resize(had + (size_t{1} << 20));
        const DecodeStep step =
            decoder.decode(bytes + at, n - at, reinterpret_cast<unsigned char*>(plain.data()) + had, size_t{1} << 20);
        plain.resize(had + step.produced);
        at += step.consumed;
        if (step.error) return std::nullopt;
        if (step.produced < (size_t{1} << 20) && at == n) break;
    }
    if (decoder.finish()) return std::nullopt;
    return plain;
}
inline Reading rows_at_a_time(const MappedInput& input);
inline Reading rows_at_a_time(const std::string& bytes);
// The input's start, as every way of reading takes it: a compressed input
// is read as its plain bytes.
inline std::optional<Reading> decoded_reading(const MappedInput& input) {
    const size_t head = std::min<size_t>(input.len, MAX_ROW_BYTES + 1);
    const Compression format = input_compression(input.base, head, head == input.len).value_or(Compression::none);
    if (format == Compression::none) return std::nullopt;
    bool too_many = false;
    const std::optional<std::string> plain = decode_whole(format, input.base, input.len, too_many);
    Reading reading;
    if (!plain) {
        reading.damaged = true;
    } else if (too_many) {
        reading.unknown = true;
    } else {
        // Decoded once: plain bytes that start with a magic are rows.
        reading = rows_at_a_time(*plain);
    }
    return reading;
}
// The rows of plain bytes, one at a time.
inline Reading rows_at_a_time(const MappedInput& input) {
    // A byte-order mark is no name's (offsets still count it).
    std::unordered_map<std::string, Totals> totals;
    for (uint64_t pos = byte_order_mark_length(input.base, input.len), line = 1; pos < input.len; ++line) {
        const ParsedRow row = parse_row(input.base, pos, input.len);
        if (row.fault != RowFault::none) return Reading{{}, row.fault, line, pos, false, row.byte};
        const std::string name(reinterpret_cast<const char*>(input.base + pos), row.name_len);
        const int32_t t = row.tenths;
        auto [it, fresh] = totals.try_emplace(name, Totals{.sum = t, .count = 1, .min = t, .max = t});
        if (!fresh) {
            it->second.min = std::min(it->second.min, t);
            it->second.max = std::max(it->second.max, t);
            it->second.sum += t;
            it->second.count += 1;
        }
        pos = row.next;
    }
    Reading reading;
    reading.totals = totals_in_order({totals.begin(), totals.end()});
    return reading;
}
inline Reading rows_at_a_time(const std::string& bytes) {
    const OwnedInput owned(bytes);
    return rows_at_a_time(owned.input());
}
inline Reading byte_at_a_time(const MappedInput& input) {
    if (std::optional<Reading> decoded = decoded_reading(input)) return *decoded;
    return rows_at_a_time(input);
}
inline Reading byte_at_a_time(const std::string& bytes) {
    const OwnedInput owned(bytes);
    return byte_at_a_time(owned.input());
}
inline TotalsMap byte_at_a_time_totals(const std::string& bytes) { return byte_at_a_time(bytes).totals; }
inline std::string byte_at_a_time_report(const std::string& bytes) {
    return report_text(byte_at_a_time_totals(bytes));
}

// The kind of a run's error; nothing when it gave totals.
inline std::optional<ErrorKind> error_kind(const AggregateResult& r) {
    return r.error ? std::optional<ErrorKind>(r.error->kind) : std::nullopt;
}
// What the message says is wrong with the row.
inline std::string reason_of(const Error& row) { return fault_reason(row.fault, row.byte); }

// Whether the fast path's result is what the byte-at-a-time path read: the
// same totals, or the same first malformed row (line, offset, reason).
inline bool same_outcome(const AggregateResult& fast, const Reading& reading) {
    if (reading.unknown) return true;
    if (reading.damaged) return error_kind(fast) == ErrorKind::damaged || error_kind(fast) == ErrorKind::malformed;
    if (reading.fault == RowFault::none) return !fast.error && fast.totals == reading.totals;
    if (error_kind(fast) != ErrorKind::malformed) return false;
    const Error& row = *fast.error;
    return row.line == reading.line && row.offset == reading.offset &&
           reason_of(row) == fault_reason(reading.fault, reading.byte);
}

// The bytes in double quotes for a failure message, each byte outside
// printable ASCII as \xHH.
inline std::string quote_bytes(const std::string& bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    return out + "\"";
}

// Temperature text of t tenths in the row format: d.d, dd.d, -d.d, -dd.d.
inline std::string temperature_text(int t) {
    std::string s = t < 0 ? "-" : "";
    const int m = t < 0 ? -t : t;
    return s + std::to_string(m / 10) + "." + std::to_string(m % 10);
}

// Random station names of the given lengths: bytes other than ';' and newline,
// mixing ASCII letters, UTF-8 letters and (when `raw_bytes`) arbitrary bytes.
inline std::string random_name(std::mt19937_64& rng, size_t len, bool raw_bytes) {
    static const char* const letters[] = {"a", "b", "Z", " ", "-", "ä", "ø", "ł", "ō", "日", "🌧"};
    std::string name;
    while (name.size() < len) {
        if (raw_bytes && rng() % 8 == 0) {
            unsigned char b;
            do {
                b = static_cast<unsigned char>(rng());
            } while (b == ';' || b == '\n');
            name += static_cast<char>(b);
        } else {
            const std::string piece = letters[rng() % (sizeof letters / sizeof letters[0])];
            if (name.size() + piece.size() > len) {
                name += 'x';
            } else {
                name += piece;
            }
        }
    }
    return name;
}

// `rows` well-formed rows over the given stations, with random temperatures.
inline std::string random_rows(std::mt19937_64& rng, const std::vector<std::string>& stations, size_t rows) {
    std::string out;
    for (size_t i = 0; i < rows; ++i) {
        const std::string& name = stations[rng() % stations.size()];
        const int t = static_cast<int>(rng() % 1999) - 999;
        out += name;
        out += ';';
        out += temperature_text(t);
        out += '\n';
    }
    return out;
}
