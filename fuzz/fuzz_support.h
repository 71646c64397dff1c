// What the fuzz targets share: inputs that end at an inaccessible page, and
// the check that turns a wrong result into a crash libFuzzer records.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/report.h"
#include "engine/input.h"

// A failed expectation: say which, and abort so that libFuzzer keeps the
// input as a crash.
inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// The report is one line: "{", the entries, "}" and a newline (names may hold
// any bytes, so nothing is said about the middle).
inline void check_report_form(const std::string& report) {
    check(report.size() >= 3 && report.front() == '{' && report.compare(report.size() - 2, 2, "}\n") == 0,
          "the report is {...} and a newline");
}

// The number of workers for one run: 1, 2 or 3 by the input's size, so that
// each input always runs the same way. An input shorter than a chunk is
// scanned by one worker whatever their number (the others claim nothing), so
// running every count on every input would only multiply the cost of a run,
// which is mostly that of the workers' 8 MiB tables.
inline unsigned fuzz_worker_count(size_t size) { return 1 + static_cast<unsigned>(size % 3); }

// A copy of the input placed so that the byte just past it is the first byte
// of an inaccessible page: any read beyond the input faults at once, whether
// or not it lands in memory that the sanitizer watches.
class GuardedInput {
public:
    GuardedInput(const uint8_t* data, size_t size) {
        const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t data_pages = (size + page - 1) / page;
        map_bytes_ = (data_pages + 1) * page;
        void* map = ::mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) std::abort();
        map_ = static_cast<unsigned char*>(map);
        unsigned char* guard = map_ + data_pages * page;
        if (::mprotect(guard, page, PROT_NONE) != 0) std::abort();
        unsigned char* start = guard - size;
        if (size != 0) std::memcpy(start, data, size);
        // Read-only like the program's mapping of the file.
        if (data_pages != 0 && ::mprotect(map_, data_pages * page, PROT_READ) != 0) std::abort();
        input_ = MappedInput{start, size};
    }
    explicit GuardedInput(const std::string& bytes)
        : GuardedInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}
    GuardedInput(const GuardedInput&) = delete;
    GuardedInput& operator=(const GuardedInput&) = delete;
    ~GuardedInput() { ::munmap(map_, map_bytes_); }

    const MappedInput& input() const { return input_; }

private:
    unsigned char* map_ = nullptr;
    size_t map_bytes_ = 0;
    MappedInput input_;
};
