// The mapped floor: the least a tool that maps the input can do with it.
// Maps the file the way veltrano does and touches every byte once, with one
// thread per online processor claiming 2 MiB chunks from a shared cursor,
// counting newlines with vector compares. Prints the count.
//
//   veltrano-floor [FILE]   (default measurements.txt)

#include "floor_common.h"
#include "main/input_file.h"

namespace {

uint64_t count_mapped(int fd) {
    // veltrano's own mapping, advice included.
    const MappedInput input = map_input(fd);
    const uint64_t count = velfloor::count_pieces(input.len, [&] {
        return [&](uint64_t offset, uint64_t n) { return velfloor::count_newlines(input.base + offset, n); };
    });
    release_input(input, fd);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    return velfloor::floor_main(argc, argv, "veltrano-floor",
                                "Maps FILE (default measurements.txt) like veltrano and counts its\n"
                                "newlines with one thread per online processor: the time no tool that\n"
                                "maps the file can beat.",
                                count_mapped);
}
