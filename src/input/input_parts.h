// A compressed input decoded in parts side by side: a zstd file of several
// frames (as a parallel compressor makes it, or files concatenated) is cut
// into parts of whole frames, each of which one thread decodes from its own
// compressed bytes, without those of the parts before it.
//
// A row may cross any frame's end, so a part owns the rows that start right
// after a newline that lies in it (and the first part, the row at the
// input's start): its stream skips its bytes up to and including its first
// newline, and after its own frames goes on decoding the frames after them,
// up to the first newline, to end its last row. A part without a newline
// owns no row. Every row is then read by exactly one part, whole, and a row
// too long is seen as such by the part that owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "input/decompress.h"
#include "input/stream_chunks.h"

// The compressed bytes [begin, end) of one part: whole frames.
struct InputPart {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// The frames cut into at most `most` parts of about the same compressed
// size, none empty.
std::vector<InputPart> frame_parts(const std::vector<ZstdFrame>& frames, size_t most);

// The plain bytes of part `k` of the input whose `size` compressed bytes
// `read` gives, as its stream: from its first row on (past its first newline
// but in the first part), to the end of its last row.
class PartStream {
public:
    PartStream(Compression format, ReadAt read, uint64_t size, const std::vector<InputPart>& parts, size_t k);
    ~PartStream();
    PartStream(const PartStream&) = delete;
    PartStream& operator=(const PartStream&) = delete;

    // Up to `n` plain bytes of the stream, as a StreamSource gives them.
    StreamRead operator()(unsigned char* buf, size_t n);

    // Decodes the rest of the part's own frames to nowhere, to find out
    // whether they are damaged, until `stop` says the run needs it no more.
    StreamRead rest(const std::function<bool()>& stop);

    // The plain bytes of the part's own frames, once all are decoded.
    std::optional<uint64_t> plain_bytes() const;
    // Where the stream starts among them: past the bytes skipped.
    uint64_t skipped() const { return skipped_; }

private:
    // Reads the part's own frames; marks their end.
    StreamRead read_own(unsigned char* buf, size_t n);
    // Reads the frames after them, up to the first newline.
    StreamRead read_after(unsigned char* buf, size_t n);

    Compression format_;
    ReadAt read_;
    uint64_t end_;         // of the part
    uint64_t input_size_;  // compressed
    std::unique_ptr<DecodingReader> own_;
    std::unique_ptr<DecodingReader> after_;
    uint64_t own_bytes_ = 0;
    bool own_ended_ = false;
    bool skipping_;
    uint64_t skipped_ = 0;
    uint64_t after_bytes_ = 0;
    bool ended_ = false;
};
