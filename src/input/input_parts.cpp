#include "input/input_parts.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "input/chunk_buffer.h"

namespace {

// The compressed bytes [begin, end) of the input, read in sequence.
CompressedSource bytes_between(ReadAt read, uint64_t begin, uint64_t end) {
    return [read = std::move(read), at = begin, end](unsigned char* buf, size_t n) mutable {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n, end - at));
        if (want == 0) return ReadResult{};
        const ReadResult got = read(buf, want, at);
        at += got.bytes;
        return got;
    };
}

// The plain bytes decoded at a time after a part's own frames: the row they
// end is short, as a rule, and the frames after need no more decoding than
// that.
constexpr size_t AFTER_PIECE_BYTES = size_t{64} << 10;

// What the rest of a part's frames are decoded into, to nowhere.
constexpr size_t REST_PIECE_BYTES = size_t{1} << 20;

}  // namespace

std::vector<InputPart> frame_parts(const std::vector<ZstdFrame>& frames, size_t most) {
    std::vector<InputPart> parts;
    if (frames.empty()) return parts;
    const uint64_t total = frames.back().offset + frames.back().compressed_size;
    const size_t count = std::clamp<size_t>(most, 1, frames.size());
    const uint64_t share = total / count;
    uint64_t begin = 0;
    for (size_t k = 0; k + 1 < frames.size(); ++k) {
        // The j-th cut at the first frame's end at or past j shares.
        const uint64_t end = frames[k].offset + frames[k].compressed_size;
        if (parts.size() + 1 < count && end >= share * (parts.size() + 1)) {
            parts.push_back(InputPart{begin, end});
            begin = end;
        }
    }
    parts.push_back(InputPart{begin, total});
    return parts;
}

PartStream::PartStream(Compression format, ReadAt read, uint64_t size, const std::vector<InputPart>& parts, size_t k)
    : format_(format),
      read_(std::move(read)),
      end_(parts[k].end),
      input_size_(size),
      own_(std::make_unique<DecodingReader>(format, bytes_between(read_, parts[k].begin, parts[k].end))),
      skipping_(k > 0) {}

PartStream::~PartStream() = default;

StreamRead PartStream::operator()(unsigned char* buf, size_t n) {
    StreamRead result;
    while (result.bytes < n && !ended_) {
        const StreamRead got =
            own_ended_ ? read_after(buf + result.bytes, n - result.bytes) : read_own(buf + result.bytes, n - result.bytes);
        result.bytes += got.bytes;
        if (got.read_error != 0 || got.error) {
            result.read_error = got.read_error;
            result.error = got.error;
            return result;
        }
    }
    return result;
}

StreamRead PartStream::read_own(unsigned char* buf, size_t n) {
    StreamRead got = own_->read(buf, n);
    const size_t decoded = got.bytes;
    own_bytes_ += decoded;
    if (skipping_) {
        // The bytes up to and including the first newline end a row that
        // the part before owns.
        const uint64_t newline = find_newline(buf, 0, decoded);
        const uint64_t skip = std::min<uint64_t>(newline + 1, decoded);
        skipped_ += skip;
        skipping_ = newline == decoded;
        std::memmove(buf, buf + skip, decoded - skip);
        got.bytes = decoded - skip;
    }
    if (got.read_error == 0 && !got.error && decoded < n) {
        own_ended_ = true;
        own_.reset();  // its window goes before the next frames' comes
        // No newline in the part: it owns no row. The last part's last row
        // ends with the input.
        ended_ = skipping_ || end_ == input_size_;
    }
    return got;
}

StreamRead PartStream::read_after(unsigned char* buf, size_t n) {
    if (!after_) after_ = std::make_unique<DecodingReader>(format_, bytes_between(read_, end_, input_size_));
    const size_t want = static_cast<size_t>(std::min<uint64_t>({n, AFTER_PIECE_BYTES, STREAM_CHUNK_BYTES - after_bytes_}));
    StreamRead got = after_->read(buf, want);
    if (got.read_error != 0) return got;
    // Damage in the frames after is their own part's to name: the row ends
    // there, and the run fails with the damage.
    const bool damaged = got.error.has_value();
    got.error.reset();
    const uint64_t newline = find_newline(buf, 0, got.bytes);
    if (newline < got.bytes) got.bytes = newline + 1;
    after_bytes_ += got.bytes;
    // The row ends at the newline, or with the input, or is longer than a
    // row may be once STREAM_CHUNK_BYTES more of it are read.
    ended_ = damaged || newline < got.bytes || got.bytes < want || after_bytes_ >= STREAM_CHUNK_BYTES;
    if (ended_) after_.reset();
    return got;
}

StreamRead PartStream::rest(const std::function<bool()>& stop) {
    StreamRead result;
    if (own_ended_) return result;
    std::vector<unsigned char> scratch(REST_PIECE_BYTES);
    while (!stop()) {
        const StreamRead got = own_->read(scratch.data(), scratch.size());
        own_bytes_ += got.bytes;
        if (got.read_error != 0 || got.error) return got;
        if (got.bytes < scratch.size()) {
            own_ended_ = true;
            own_.reset();
            break;
        }
    }
    return result;
}

std::optional<uint64_t> PartStream::plain_bytes() const {
    return own_ended_ ? std::optional<uint64_t>(own_bytes_) : std::nullopt;
}
