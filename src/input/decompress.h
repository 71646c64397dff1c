// Compressed input: which format an input's first bytes name, and decoders
// that turn the compressed bytes, as they come, into the plain bytes of the
// rows, in the caller's buffers. gzip is inflated with ISA-L, zstd, xz and
// bzip2 with their reference libraries.
//
// Every decoder reads the whole data: all members of a gzip file (as
// `cat a.gz b.gz` makes them), all frames of a zstd file, all streams of an
// xz or bzip2 file, empty ones included. Data that ends inside a member, is
// damaged, fails its checksum or has bytes after its last member that start
// no member is an error, never a short result. Memory stays bounded whatever
// the ratio: a decoder holds its library's state (a window at most
// DECODER_MEMORY_LIMIT), and its output goes only into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input_file.h"

enum class Compression : uint8_t { none, gzip, zstd, xz, bzip2 };

// "gzip", "zstd", "xz", "bzip2"; empty for none.
std::string_view compression_name(Compression format);

// How many bytes detect_compression looks at: the longest magic, bzip2's.
constexpr size_t COMPRESSION_MAGIC_BYTES = 10;

// The format whose magic starts the `n` bytes, or none:
//   gzip   1F 8B 08 (ID1, ID2, CM = deflate: RFC 1952)
//   zstd   28 B5 2F FD (the frame magic 0xFD2FB528, little-endian: RFC 8878),
//          or 50..5F 2A 4D 18, a skippable frame's (which a parallel
//          compressor puts first)
//   xz     FD '7' 'z' 'X' 'Z' 00 (the stream header magic)
//   bzip2  "BZh", the block size '1' to '9', then the first block's magic,
//          the digits of pi 31 41 59 26 53 59, or in an empty stream the
//          end-of-stream marker 17 72 45 38 50 90 (the square root of pi).
// A magic is no proof: a row may start with the same bytes (the whole bzip2
// magic is printable ASCII after "BZh9": "1AY&SY"); the caller decides.
Compression detect_compression(const unsigned char* bytes, size_t n);

// The most memory a decoder's library may ask for: the window of a zstd
// frame, the dictionary of an xz stream. 1 GiB takes every preset of both
// tools, zstd's --long=30 included; data that asks for more is refused.
constexpr uint64_t DECODER_MEMORY_LIMIT = uint64_t{1} << 30;

// What xz blocks decoded side by side may hold at once (each thread its
// block's compressed and plain bytes and a dictionary): past it, liblzma
// decodes with fewer threads, down to one. `xz -T -6` writes blocks of
// 24 MiB with an 8 MiB dictionary, so two threads fit several times over.
constexpr uint64_t XZ_THREADED_MEMORY = uint64_t{256} << 20;

// What is wrong with compressed data.
struct DecodeError {
    enum class Kind : uint8_t {
        damaged,    // invalid, or a checksum that does not match: `detail`
        truncated,  // it ends inside a member (or before any)
        trailing,   // bytes after the last member start no member
        too_large,  // it needs more memory than DECODER_MEMORY_LIMIT
    };
    Compression format = Compression::none;
    Kind kind = Kind::damaged;
    std::string_view detail;  // for damaged: what the library found, a static text

    bool operator==(const DecodeError&) const = default;
};

// One line without the file's name, e.g. "the gzip data is damaged (invalid
// block type)" or "the zstd data ends before its last frame is complete".
std::string decode_error_text(const DecodeError& error);

// What one call of Decoder::decode did.
struct DecodeStep {
    size_t consumed = 0;  // compressed bytes taken
    size_t produced = 0;  // plain bytes written
    std::optional<DecodeError> error;
};

// Decodes one input of a format, from compressed bytes pushed in pieces of
// any size. Not copyable; one thread at a time. With `threads` above 1, an
// xz stream of several blocks that give their sizes (as `xz -T` writes them)
// has that many blocks decoded side by side by threads of liblzma's; the
// other formats, and single-block streams, decode on the caller's thread.
class Decoder {
public:
    explicit Decoder(Compression format, unsigned threads = 1);
    ~Decoder();
    Decoder(Decoder&&) noexcept;
    Decoder& operator=(Decoder&&) noexcept;

    // Takes compressed bytes from `in` and writes plain bytes to `out`. It
    // returns once `out` is full, or once all of `in` is taken and nothing
    // more can be made of it: produced < out_n then says that it needs more
    // input. Bytes not consumed are to be given again. After an error, every
    // call returns the same error.
    DecodeStep decode(const unsigned char* in, size_t in_n, unsigned char* out, size_t out_n);

    // The compressed data has ended (after a decode that left room in its
    // output): its error, if it did not end after a whole member.
    std::optional<DecodeError> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Compressed bytes as they come, e.g. a descriptor read with read_next: up
// to `n` bytes into `buf`, none only at the end of the data (or with an
// error).
using CompressedSource = std::function<ReadResult(unsigned char* buf, size_t n)>;

// The compressed bytes read from the source into a buffer of its own
// (INPUT_BYTES), fed to a Decoder, its plain bytes written where the caller
// asks: the way a stream's chunks are filled straight from the decoder.
class DecodingReader {
public:
    static constexpr size_t INPUT_BYTES = size_t{1} << 20;

    DecodingReader(Compression format, CompressedSource source, unsigned threads = 1);
    ~DecodingReader();
    DecodingReader(const DecodingReader&) = delete;
    DecodingReader& operator=(const DecodingReader&) = delete;

    struct Result {
        size_t bytes = 0;                  // plain bytes written
        int read_error = 0;                // the source's error
        std::optional<DecodeError> error;  // the data's
    };
    // Writes up to `n` plain bytes to `out`: fewer only at the end of the
    // data, or with an error (then after the bytes decoded before it).
    Result read(unsigned char* out, size_t n);

private:
    Decoder decoder_;
    CompressedSource source_;
    std::unique_ptr<unsigned char[]> input_;
    size_t start_ = 0;  // of the bytes in input_ not yet decoded
    size_t end_ = 0;
    bool source_ended_ = false;
    bool finished_ = false;
};

// One frame of a zstd file: where it lies, the window its decoding needs
// and, when its header says so, how many plain bytes it holds. Skippable
// frames (metadata) are listed too.
struct ZstdFrame {
    uint64_t offset = 0;
    uint64_t compressed_size = 0;
    uint64_t window_size = 0;
    std::optional<uint64_t> content_size;
    bool skippable = false;
};

// Up to `n` bytes of a file at `offset` into `buf`: fewer only at its end,
// or with an error.
using ReadAt = std::function<ReadResult(unsigned char* buf, size_t n, uint64_t offset)>;

// The frames of the `size` bytes of a zstd file, for frames to be decoded
// side by side: read from their frame and block headers alone, a few bytes
// at each, so that listing them costs no pass over the data. An error when
// the bytes are not a sequence of whole frames (damaged, truncated, or
// followed by other bytes) or a read fails (`read_error`); the blocks'
// contents and checksums are left to the decoder.
struct ZstdFrames {
    std::vector<ZstdFrame> frames;
    std::optional<DecodeError> error;
    int read_error = 0;
};
ZstdFrames zstd_frames(const ReadAt& read, uint64_t size);
ZstdFrames zstd_frames(const unsigned char* bytes, size_t n);
