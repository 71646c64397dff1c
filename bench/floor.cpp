// The mapped floor: the least a tool that maps the input can do with it.
// Maps the file the way veltrano does and touches every byte once, with one
// thread per online processor claiming 2 MiB chunks from a shared cursor,
// counting newlines with vector compares. Prints the count.
//
//   veltrano-floor [--pmd-mapped] [FILE]   (default measurements.txt)
//
// --pmd-mapped also prints, on a second line, how many bytes of the mapping
// the kernel served with 2 MiB page-table entries (FilePmdMapped in
// /proc/self/smaps, read after every byte was touched): it does so where the
// page cache holds the file in 2 MiB folios, so this tells the page-cache
// state of this one file, which the system-wide FileHugePages cannot.

#include <sys/stat.h>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "floor_common.h"
#include "platform/input_file.h"

namespace {

bool report_pmd_mapped = false;
uint64_t pmd_mapped = 0;

// FilePmdMapped of the mapping that starts at `start`, in bytes; 0 when
// smaps does not say (a kernel without file huge pages).
uint64_t pmd_mapped_bytes(const void* start) {
    char header[32];
    std::snprintf(header, sizeof header, "%" PRIxPTR "-", reinterpret_cast<uintptr_t>(start));
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool ours = false;
    while (std::getline(smaps, line)) {
        // A mapping's header line is its address range, "start-end perms ...";
        // the lines below it are "Key: value".
        const size_t colon = line.find(':');
        const size_t dash = line.find('-');
        if (dash != std::string::npos && (colon == std::string::npos || dash < colon)) {
            if (ours) break;
            ours = line.compare(0, std::strlen(header), header) == 0;
        } else if (ours && line.compare(0, 14, "FilePmdMapped:") == 0) {
            return std::strtoull(line.c_str() + 14, nullptr, 10) * 1024;
        }
    }
    return 0;
}

uint64_t count_mapped(int fd) {
    // veltrano's own mapping, advice included.
    struct stat st;
    if (::fstat(fd, &st) != 0) std::abort();
    const MappedInput input = map_input(fd, static_cast<uint64_t>(st.st_size)).mapping;
    if (input.base == nullptr) std::abort();
    const uint64_t count = velfloor::count_pieces(input.len, [&] {
        return [&](uint64_t offset, uint64_t n) { return velfloor::count_newlines(input.base + offset, n); };
    });
    if (report_pmd_mapped) pmd_mapped = pmd_mapped_bytes(input.base);
    release_mapping(input);
    ::close(fd);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--pmd-mapped") == 0) {
        report_pmd_mapped = true;
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    const int status = velfloor::floor_main(
        argc, argv, "veltrano-floor", "[--pmd-mapped] [FILE]",
        "Maps FILE (default measurements.txt) like veltrano and counts its\n"
        "newlines with one thread per online processor: the time no tool that\n"
        "maps the file can beat.\n\n"
        "--pmd-mapped  also print, on a second line, the bytes of the mapping\n"
        "              that the kernel served with 2 MiB page-table entries\n"
        "              (FilePmdMapped), which it does where the page cache\n"
        "              holds the file in 2 MiB folios.",
        count_mapped);
    if (status == 0 && report_pmd_mapped) std::printf("%" PRIu64 "\n", pmd_mapped);
    return status;
}
