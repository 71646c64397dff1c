// The plan of an input: the one place that decides how its bytes are got.
// It opens the input, asks the system what it is, looks at its first bytes
// (a compressed file's magic, a byte-order mark, a header line), and says
// whether the workers claim its chunks by offset (a regular file with a
// size, read with pread or mapped; bytes in memory) or one thread reads it in
// sequence (everything else), or which error ends the run at it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/error.h"
#include "core/run_options.h"
#include "input/decompress.h"
#include "input/file_chunks.h"
#include "input/stream_chunks.h"
#include "platform/input_file.h"

// One input as the caller names it.
struct InputSpec {
    enum class Kind { path, descriptor, memory };
    Kind kind = Kind::path;
    std::string path;                     // Kind::path: the bytes of the path
    int fd = -1;                          // Kind::descriptor: open, and left open
    const unsigned char* data = nullptr;  // Kind::memory: the caller keeps them alive and unchanged
    uint64_t size = 0;

    static InputSpec file(std::string path) { return InputSpec{Kind::path, std::move(path), -1, nullptr, 0}; }
    // An open descriptor, read from its position (standard input for "-").
    static InputSpec descriptor(int fd) { return InputSpec{Kind::descriptor, {}, fd, nullptr, 0}; }
    static InputSpec memory(const unsigned char* data, uint64_t size) {
        return InputSpec{Kind::memory, {}, -1, data, size};
    }
};

// How the bytes of an input are got. Callers leave it automatic; tests and
// benchmarks force each way: a regular file mapped, or read with pread; any
// input read in sequence as a stream. Bytes in memory are read in place
// whatever is asked.
enum class ReadMode { automatic, mapped, read, stream };

struct SourceOptions {
    ReadMode mode = ReadMode::automatic;
    RowRange range;                          // of every input: ranges go with a single input
    std::optional<uint64_t> expected_size;   // a regular file of another size is a failure
    const std::atomic<bool>* cancel = nullptr;
    MapPolicy map = MapPolicy::never;
    // The first line of every input is a header, no row: rows start after
    // its newline (past a byte-order mark before it). A first line longer
    // than a row may be is read as a row, which is then too long.
    bool skip_header = false;
};

// What a plan holds for its input until the input is done: the descriptor
// it opened, and the mapping with its guard. Released when it goes.
class HeldInput {
public:
    HeldInput() = default;
    HeldInput(HeldInput&& other) noexcept { *this = std::move(other); }
    HeldInput& operator=(HeldInput&& other) noexcept;
    HeldInput(const HeldInput&) = delete;
    HeldInput& operator=(const HeldInput&) = delete;
    ~HeldInput() { release(); }

    int fd = -1;            // opened by the plan, closed when released; -1 when none
    MappedInput mapping;    // base null when not mapped
    int guard = -1;

private:
    void release();
};

// Whether the input whose status is `status` is read by offset: a regular
// file whose size tells how far to read and, for a descriptor, read from
// its start, unless the mode asks for a stream. A size that says nothing
// (files of /proc and /sys hold bytes all the same) is read in sequence,
// like everything that is not a regular file.
bool read_by_offset(const InputSpec& spec, const InputStatus& status, ReadMode mode);

// An input whose chunks the workers claim by offset: `input` from its first
// row (past a byte-order mark and a skipped header), the rows of `range`.
struct OffsetPlan {
    RandomAccessInput input;
    RowRange range;  // within [0, input.size]
    bool header_skipped = false;
    HeldInput held;
};

// An input read in sequence, the rows of `range`: the bytes of `head` (its
// first bytes, which the plan has read to look at them), then those of `fd`
// from its position, or else the `size` bytes at `bytes`. A compressed input
// (`compression`) is always read so, its plain bytes decoded as they are
// read; it is read whole: a range of it is the error compressed.
struct StreamPlan {
    int fd = -1;
    const unsigned char* bytes = nullptr;
    uint64_t size = 0;
    std::string head;
    Compression compression = Compression::none;
    // Its bytes can be read at any offset, none in `head`: a regular file
    // from its start, or bytes in memory (of a compressed input only).
    bool at_offsets = false;
    RowRange range;
    HeldInput held;
};

using InputPlan = std::variant<OffsetPlan, StreamPlan, Error>;

// The plan of input `index`.
InputPlan plan_input(const InputSpec& spec, size_t index, const SourceOptions& options);

// The bytes of a stream plan, as read_stream takes them: plain, or decoded
// as they are read, by up to `threads` threads where the format allows it
// (input/decompress.h). The plan stays where it is while the source is used.
StreamSource stream_source(StreamPlan& plan, const std::atomic<bool>* cancel, unsigned threads = 1);

// The bytes of a plan read `at_offsets`, by offset.
ReadAt bytes_at(const StreamPlan& plan);
