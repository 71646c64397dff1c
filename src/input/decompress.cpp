#include "input/decompress.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <bzlib.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
// For ZSTD_getFrameHeader, which the shared library exports.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "platform/fatal.h"

namespace {

struct Format {
    Compression format;
    std::string_view name;
    std::string_view member;  // what the format calls one of its parts
    std::string_view magic;   // that starts every member
};

constexpr Format FORMATS[] = {
    {Compression::gzip, "gzip", "member", std::string_view("\x1F\x8B\x08", 3)},
    {Compression::zstd, "zstd", "frame", std::string_view("\x28\xB5\x2F\xFD", 4)},
    {Compression::xz, "xz", "stream", std::string_view("\xFD" "7zXZ\x00", 6)},
    {Compression::bzip2, "bzip2", "stream", std::string_view("BZh", 3)},
};

const Format& format_of(Compression format) {
    for (const Format& f : FORMATS) {
        if (f.format == format) return f;
    }
    internal_error("a decoder for no compressed format");
}

// The bytes after "BZh" that make a bzip2 magic: the block size, then the
// first block's magic or the end-of-stream marker.
bool bzip2_block_start(const unsigned char* bytes, size_t n) {
    static constexpr unsigned char BLOCK[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    static constexpr unsigned char END[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    return n >= 7 && bytes[0] >= '1' && bytes[0] <= '9' &&
           (std::memcmp(bytes + 1, BLOCK, 6) == 0 || std::memcmp(bytes + 1, END, 6) == 0);
}

// Bytes at a member boundary that decide whether a member follows: the
// magic, with bzip2's block size and gzip's flags (FLG, whose reserved bits
// 5 to 7 must be zero: RFC 1952, 2.3.1; ISA-L does not check them); a zstd
// skippable frame's magic is 50..5F 2A 4D 18 (0x184D2A5?, little-endian).
size_t boundary_bytes(Compression format) {
    return format == Compression::bzip2 || format == Compression::gzip ? 4 : format_of(format).magic.size();
}

bool zstd_skippable(const unsigned char* bytes, size_t n) {
    static constexpr unsigned char TAIL[] = {0x2A, 0x4D, 0x18};
    return n >= 1 && (bytes[0] & 0xF0) == 0x50 && std::memcmp(bytes + 1, TAIL, std::min<size_t>(n - 1, 3)) == 0;
}

// Whether the `n` bytes (at most boundary_bytes) may start a member: with
// all of them, whether they do.
bool may_start_member(Compression format, const unsigned char* bytes, size_t n) {
    const std::string_view magic = format_of(format).magic;
    const size_t k = std::min(n, magic.size());
    if (std::memcmp(bytes, magic.data(), k) == 0) {
        if (n <= 3) return true;
        if (format == Compression::gzip) return (bytes[3] & 0xE0) == 0;
        return format != Compression::bzip2 || (bytes[3] >= '1' && bytes[3] <= '9');
    }
    return format == Compression::zstd && zstd_skippable(bytes, n);
}

constexpr size_t MAX_BOUNDARY_BYTES = 6;

// The libraries count in 32 bits (ISA-L, bzip2): a call takes at most this.
constexpr size_t MAX_CALL_BYTES = size_t{1} << 30;

DecodeError damaged(Compression format, std::string_view detail) {
    return DecodeError{format, DecodeError::Kind::damaged, detail};
}

// The allocations of liblzma and bzip2 go through these, so that a failed
// one is reported with its size like any other, once the library has
// returned (allocation_failed may throw, which must not cross C frames).
thread_local size_t failed_bytes = 0;
void* checked_alloc(size_t count, size_t size) {
    const size_t bytes = count * size;
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory == nullptr) failed_bytes = bytes;
    return memory;
}
void* xz_alloc(void*, size_t count, size_t size) { return checked_alloc(count, size); }
void xz_free(void*, void* memory) { std::free(memory); }
const lzma_allocator XZ_ALLOCATOR = {xz_alloc, xz_free, nullptr};
void* bzip2_alloc(void*, int count, int size) {
    return checked_alloc(static_cast<size_t>(count), static_cast<size_t>(size));
}
void bzip2_free(void*, void* memory) { std::free(memory); }

// zstd allocates through malloc and does not say how much it asked for: at
// most a window of the limit and the context's buffers.
[[noreturn]] void zstd_allocation_failed() { allocation_failed(DECODER_MEMORY_LIMIT); }

// A gzip member: its header read here (RFC 1952, 2.3), its deflate data
// inflated by ISA-L, which also checks the trailer's CRC-32 and length and
// stops at the member's end. ISA-L could read the header too, but it finds
// a header checksum (FHCRC) wrong whenever the header reaches it in more
// than one piece, as a member's first bytes always do here.
struct GzipState {
    // What of the header comes next.
    enum class Part : uint8_t { fixed, extra_length, extra, name, comment, header_crc, body };
    static constexpr unsigned char FEXTRA = 4, FNAME = 8, FCOMMENT = 16, FHCRC = 2, RESERVED = 0xE0;
    static constexpr size_t FIXED_BYTES = 10;  // ID1 ID2 CM FLG MTIME(4) XFL OS

    inflate_state state;
    Part part = Part::fixed;
    unsigned char held[FIXED_BYTES] = {};  // the fixed part, XLEN or the CRC-16, as they come
    size_t held_n = 0;
    unsigned char flags = 0;
    uint32_t header_crc = 0;  // CRC-32 of the header's bytes so far
    size_t extra_left = 0;

    void start() {
        isal_inflate_init(&state);
        state.crc_flag = ISAL_GZIP_NO_HDR_VER;
        part = Part::fixed;
        held_n = 0;
        header_crc = 0;
    }

    // The part after `from`, as the flags ask.
    Part after(Part from) const {
        switch (from) {
            case Part::fixed:
                if (flags & FEXTRA) return Part::extra_length;
                [[fallthrough]];
            case Part::extra_length:
            case Part::extra:
                if (flags & FNAME) return Part::name;
                [[fallthrough]];
            case Part::name:
                if (flags & FCOMMENT) return Part::comment;
                [[fallthrough]];
            case Part::comment:
                if (flags & FHCRC) return Part::header_crc;
                [[fallthrough]];
            default:
                return Part::body;
        }
    }

    // Takes header bytes from the `n` at `in`: how many it took (all of them
    // when the header goes on past them), or what is wrong with the header.
    size_t read_header(const unsigned char* in, size_t n, std::optional<DecodeError>& error) {
        size_t taken = 0;
        const auto hold = [&](size_t want) {  // true once `want` bytes are held
            const size_t k = std::min(want - held_n, n - taken);
            std::memcpy(held + held_n, in + taken, k);
            header_crc = crc32_gzip_refl(header_crc, in + taken, k);
            held_n += k;
            taken += k;
            return held_n == want;
        };
        while (part != Part::body && taken < n) {
            switch (part) {
                case Part::fixed:
                    if (!hold(FIXED_BYTES)) break;
                    if (held[2] != 8) {
                        error = DecodeError{Compression::gzip, DecodeError::Kind::damaged, "unknown compression method"};
                        return taken;
                    }
                    if ((held[3] & RESERVED) != 0) {
                        error = DecodeError{Compression::gzip, DecodeError::Kind::damaged, "invalid header"};
                        return taken;
                    }
                    flags = held[3];
                    held_n = 0;
                    part = after(Part::fixed);
                    break;
                case Part::extra_length:
                    if (!hold(2)) break;
                    extra_left = held[0] | size_t{held[1]} << 8;
                    held_n = 0;
                    part = extra_left > 0 ? Part::extra : after(Part::extra);
                    break;
                case Part::extra: {
                    const size_t k = std::min(extra_left, n - taken);
                    header_crc = crc32_gzip_refl(header_crc, in + taken, k);
                    taken += k;
                    extra_left -= k;
                    if (extra_left == 0) part = after(Part::extra);
                    break;
                }
                case Part::name:
                case Part::comment: {  // each ends with a zero byte
                    const auto* zero = static_cast<const unsigned char*>(std::memchr(in + taken, 0, n - taken));
                    const size_t k = zero == nullptr ? n - taken : static_cast<size_t>(zero - (in + taken)) + 1;
                    header_crc = crc32_gzip_refl(header_crc, in + taken, k);
                    taken += k;
                    if (zero != nullptr) part = after(part);
                    break;
                }
                case Part::header_crc: {
                    // The CRC-16 is the low half of the CRC-32 of the bytes
                    // before it, which hold() would count in.
                    const uint32_t expected = header_crc;
                    const size_t k = std::min(2 - held_n, n - taken);
                    std::memcpy(held + held_n, in + taken, k);
                    held_n += k;
                    taken += k;
                    if (held_n < 2) break;
                    if ((held[0] | uint32_t{held[1]} << 8) != (expected & 0xFFFF)) {
                        error = DecodeError{Compression::gzip, DecodeError::Kind::damaged, "wrong header checksum"};
                        return taken;
                    }
                    part = Part::body;
                    break;
                }
                case Part::body:
                    break;
            }
        }
        return taken;
    }
};

}  // namespace

std::string_view compression_name(Compression format) {
    return format == Compression::none ? std::string_view() : format_of(format).name;
}

Compression detect_compression(const unsigned char* bytes, size_t n) {
    // A parallel compressor starts its file with a skippable frame.
    if (n >= 4 && zstd_skippable(bytes, 4)) return Compression::zstd;
    for (const Format& f : FORMATS) {
        if (n < f.magic.size() || std::memcmp(bytes, f.magic.data(), f.magic.size()) != 0) continue;
        if (f.format != Compression::bzip2 || bzip2_block_start(bytes + 3, n - 3)) return f.format;
    }
    return Compression::none;
}

std::string decode_error_text(const DecodeError& error) {
    const Format& f = format_of(error.format);
    std::string text = "the " + std::string(f.name) + " data ";
    switch (error.kind) {
        case DecodeError::Kind::damaged:
            return text + "is damaged (" + std::string(error.detail) + ")";
        case DecodeError::Kind::truncated:
            return text + "ends before its last " + std::string(f.member) + " is complete";
        case DecodeError::Kind::trailing:
            return text + "is followed by bytes that are not " + std::string(f.name) + " data";
        case DecodeError::Kind::too_large:
            return text + "needs more than 1 GiB of memory to decode";
    }
    return text;
}

struct Decoder::State {
    Compression format;
    unsigned threads = 1;  // xz's decoding threads
    std::optional<DecodeError> failed;
    bool in_member = false;
    bool seen_member = false;
    // The bytes at a member boundary not yet known to start a member.
    unsigned char pending[MAX_BOUNDARY_BYTES] = {};
    size_t pending_n = 0;
    size_t pending_fed = 0;  // of them, given to the library
    uint64_t padding = 0;    // xz: zero bytes between streams

    std::unique_ptr<GzipState> gzip;
    ZSTD_DCtx* zstd = nullptr;
    lzma_stream xz = LZMA_STREAM_INIT;
    bool xz_live = false;
    bz_stream bzip2{};
    bool bzip2_live = false;

    State(Compression f, unsigned t) : format(f), threads(t) {
        (void)format_of(f);
        switch (format) {
            case Compression::gzip:
                gzip = std::make_unique<GzipState>();
                break;
            case Compression::zstd:
                zstd = ZSTD_createDCtx();
                if (zstd == nullptr) zstd_allocation_failed();
                ZSTD_DCtx_setParameter(zstd, ZSTD_d_windowLogMax, std::countr_zero(DECODER_MEMORY_LIMIT));
                break;
            default:
                break;
        }
    }
    ~State() {
        if (zstd != nullptr) ZSTD_freeDCtx(zstd);
        end_library();
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void end_library() {
        if (xz_live) lzma_end(&xz);
        xz_live = false;
        if (bzip2_live) BZ2_bzDecompressEnd(&bzip2);
        bzip2_live = false;
    }

    lzma_ret start_xz() {
        if (threads <= 1) return lzma_stream_decoder(&xz, DECODER_MEMORY_LIMIT, 0);
        lzma_mt options{};
        options.threads = threads;
        options.memlimit_threading = XZ_THREADED_MEMORY;
        options.memlimit_stop = DECODER_MEMORY_LIMIT;
        return lzma_stream_decoder_mt(&xz, &options);
    }

    // Readies the library for a new member.
    void start_member() {
        switch (format) {
            case Compression::gzip:
                gzip->start();
                break;
            case Compression::zstd:
                ZSTD_DCtx_reset(zstd, ZSTD_reset_session_only);
                break;
            case Compression::xz:
                end_library();
                xz = LZMA_STREAM_INIT;
                xz.allocator = &XZ_ALLOCATOR;
                if (const lzma_ret r = start_xz(); r != LZMA_OK) {
                    if (r == LZMA_MEM_ERROR) allocation_failed(failed_bytes);
                    internal_error("lzma_stream_decoder refused its options");
                }
                xz_live = true;
                break;
            case Compression::bzip2:
                end_library();
                bzip2 = bz_stream{};
                bzip2.bzalloc = bzip2_alloc;
                bzip2.bzfree = bzip2_free;
                if (const int r = BZ2_bzDecompressInit(&bzip2, 0, 0); r != BZ_OK) {
                    if (r == BZ_MEM_ERROR) allocation_failed(failed_bytes);
                    internal_error("BZ2_bzDecompressInit refused its options");
                }
                bzip2_live = true;
                break;
            case Compression::none:
                break;
        }
        in_member = true;
    }

    // One call of the library on the current member.
    struct Call {
        size_t consumed = 0;
        size_t produced = 0;
        bool member_ended = false;
        std::optional<DecodeError> error;
    };
    Call call(const unsigned char* in, size_t in_n, unsigned char* out, size_t out_n);
};

Decoder::State::Call Decoder::State::call(const unsigned char* in, size_t in_n, unsigned char* out, size_t out_n) {
    in_n = std::min(in_n, MAX_CALL_BYTES);
    out_n = std::min(out_n, MAX_CALL_BYTES);
    Call c;
    switch (format) {
        case Compression::gzip: {
            if (gzip->part != GzipState::Part::body) {
                c.consumed = gzip->read_header(in, in_n, c.error);
                if (c.error || gzip->part != GzipState::Part::body) return c;
                in += c.consumed;
                in_n -= c.consumed;
            }
            inflate_state& s = gzip->state;
            s.next_in = const_cast<unsigned char*>(in);
            s.avail_in = static_cast<uint32_t>(in_n);
            s.next_out = out;
            s.avail_out = static_cast<uint32_t>(out_n);
            const int r = isal_inflate(&s);
            c.consumed += in_n - s.avail_in;
            c.produced = out_n - s.avail_out;
            switch (r) {
                case ISAL_DECOMP_OK:
                case ISAL_END_INPUT:
                case ISAL_OUT_OVERFLOW:
                    c.member_ended = s.block_state == ISAL_BLOCK_FINISH;
                    break;
                case ISAL_INVALID_BLOCK: c.error = damaged(format, "invalid block"); break;
                case ISAL_INVALID_SYMBOL: c.error = damaged(format, "invalid code"); break;
                case ISAL_INVALID_LOOKBACK: c.error = damaged(format, "invalid distance"); break;
                case ISAL_INVALID_WRAPPER: c.error = damaged(format, "invalid header"); break;
                case ISAL_UNSUPPORTED_METHOD: c.error = damaged(format, "unknown compression method"); break;
                case ISAL_INCORRECT_CHECKSUM: c.error = damaged(format, "wrong checksum or length"); break;
                default: c.error = damaged(format, "invalid data"); break;
            }
            return c;
        }
        case Compression::zstd: {
            ZSTD_inBuffer i{in, in_n, 0};
            ZSTD_outBuffer o{out, out_n, 0};
            const size_t r = ZSTD_decompressStream(zstd, &o, &i);
            c.consumed = i.pos;
            c.produced = o.pos;
            if (!ZSTD_isError(r)) {
                c.member_ended = r == 0;
                return c;
            }
            switch (ZSTD_getErrorCode(r)) {
                case ZSTD_error_memory_allocation: zstd_allocation_failed();
                case ZSTD_error_frameParameter_windowTooLarge:
                    c.error = DecodeError{format, DecodeError::Kind::too_large, {}};
                    break;
                case ZSTD_error_checksum_wrong: c.error = damaged(format, "wrong checksum"); break;
                case ZSTD_error_prefix_unknown: c.error = damaged(format, "invalid frame header"); break;
                case ZSTD_error_corruption_detected: c.error = damaged(format, "corrupt data"); break;
                default: c.error = damaged(format, ZSTD_getErrorName(r)); break;
            }
            return c;
        }
        case Compression::xz: {
            xz.next_in = in;
            xz.avail_in = in_n;
            xz.next_out = out;
            xz.avail_out = out_n;
            const lzma_ret r = lzma_code(&xz, LZMA_RUN);
            c.consumed = in_n - xz.avail_in;
            c.produced = out_n - xz.avail_out;
            switch (r) {
                case LZMA_OK:
                case LZMA_BUF_ERROR:  // no progress: it needs more input
                    break;
                case LZMA_STREAM_END: c.member_ended = true; break;
                case LZMA_MEM_ERROR: allocation_failed(failed_bytes);
                case LZMA_MEMLIMIT_ERROR: c.error = DecodeError{format, DecodeError::Kind::too_large, {}}; break;
                case LZMA_FORMAT_ERROR: c.error = damaged(format, "invalid stream header"); break;
                case LZMA_OPTIONS_ERROR: c.error = damaged(format, "unsupported options"); break;
                default: c.error = damaged(format, "corrupt data or wrong checksum"); break;
            }
            return c;
        }
        case Compression::bzip2: {
            bzip2.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
            bzip2.avail_in = static_cast<unsigned>(in_n);
            bzip2.next_out = reinterpret_cast<char*>(out);
            bzip2.avail_out = static_cast<unsigned>(out_n);
            const int r = BZ2_bzDecompress(&bzip2);
            c.consumed = in_n - bzip2.avail_in;
            c.produced = out_n - bzip2.avail_out;
            switch (r) {
                case BZ_OK: break;
                case BZ_STREAM_END: c.member_ended = true; break;
                case BZ_MEM_ERROR: allocation_failed(failed_bytes);
                case BZ_DATA_ERROR_MAGIC: c.error = damaged(format, "invalid stream header"); break;
                default: c.error = damaged(format, "corrupt data or wrong checksum"); break;
            }
            return c;
        }
        case Compression::none:
            break;
    }
    return c;
}

Decoder::Decoder(Compression format, unsigned threads) : state_(std::make_unique<State>(format, threads)) {}
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

DecodeStep Decoder::decode(const unsigned char* in, size_t in_n, unsigned char* out, size_t out_n) {
    State& s = *state_;
    DecodeStep step;
    const auto fail = [&](DecodeError error) {
        s.failed = error;
        step.error = error;
        return step;
    };
    if (s.failed) return fail(*s.failed);
    for (;;) {
        if (!s.in_member) {
            // xz allows zero bytes between streams, in fours.
            if (s.format == Compression::xz && s.seen_member && s.pending_n == 0) {
                while (step.consumed < in_n && in[step.consumed] == 0) {
                    ++s.padding;
                    ++step.consumed;
                }
                if (step.consumed < in_n && s.padding % 4 != 0) {
                    return fail(DecodeError{s.format, DecodeError::Kind::trailing, {}});
                }
            }
            const size_t need = boundary_bytes(s.format);
            const size_t take = std::min(need - s.pending_n, in_n - step.consumed);
            if (take > 0) std::memcpy(s.pending + s.pending_n, in + step.consumed, take);
            s.pending_n += take;
            step.consumed += take;
            if (!may_start_member(s.format, s.pending, s.pending_n)) {
                return fail(s.seen_member ? DecodeError{s.format, DecodeError::Kind::trailing, {}}
                                          : damaged(s.format, "invalid header"));
            }
            if (s.pending_n < need) return step;
            s.pending_fed = 0;
            s.padding = 0;
            s.start_member();
        }
        // The boundary's bytes go to the library before the rest of `in`.
        const bool from_pending = s.pending_fed < s.pending_n;
        const unsigned char* src = from_pending ? s.pending + s.pending_fed : in + step.consumed;
        const size_t src_n = from_pending ? s.pending_n - s.pending_fed : in_n - step.consumed;
        const State::Call c = s.call(src, src_n, out + step.produced, out_n - step.produced);
        (from_pending ? s.pending_fed : step.consumed) += c.consumed;
        step.produced += c.produced;
        if (c.error) return fail(*c.error);
        if (c.member_ended) {
            s.in_member = false;
            s.seen_member = true;
            s.pending_n = 0;
            s.pending_fed = 0;
            continue;
        }
        if (step.produced == out_n) return step;
        if (c.consumed == 0 && c.produced == 0) return step;  // it needs more input
    }
}

std::optional<DecodeError> Decoder::finish() {
    State& s = *state_;
    if (s.failed) return s.failed;
    // Bytes pending at a boundary are the start of a member's magic.
    if (s.in_member || !s.seen_member || s.pending_n > 0) {
        s.failed = DecodeError{s.format, DecodeError::Kind::truncated, {}};
    } else if (s.padding % 4 != 0) {
        s.failed = DecodeError{s.format, DecodeError::Kind::trailing, {}};
    }
    return s.failed;
}

DecodingReader::DecodingReader(Compression format, CompressedSource source, unsigned threads)
    : decoder_(format, threads), source_(std::move(source)), input_(new unsigned char[INPUT_BYTES]) {}

DecodingReader::~DecodingReader() = default;

DecodingReader::Result DecodingReader::read(unsigned char* out, size_t n) {
    Result result;
    if (finished_) {
        result.error = decoder_.finish();
        return result;
    }
    while (result.bytes < n && !finished_) {
        if (start_ == end_ && !source_ended_) {
            const ReadResult got = source_(input_.get(), INPUT_BYTES);
            start_ = 0;
            end_ = got.bytes;
            if (got.error != 0) {
                result.read_error = got.error;
                return result;
            }
            source_ended_ = got.bytes == 0;
        }
        const DecodeStep step = decoder_.decode(input_.get() + start_, end_ - start_, out + result.bytes, n - result.bytes);
        start_ += step.consumed;
        result.bytes += step.produced;
        if (step.error) {
            result.error = step.error;
            return result;
        }
        if (result.bytes < n && start_ == end_ && source_ended_) {
            finished_ = true;
            result.error = decoder_.finish();
        }
    }
    return result;
}

ZstdFrames zstd_frames(const ReadAt& read, uint64_t size) {
    ZstdFrames result;
    const auto fail = [&result](DecodeError error) {
        result.error = error;
        return result;
    };
    const DecodeError truncated{Compression::zstd, DecodeError::Kind::truncated, {}};
    unsigned char head[ZSTD_FRAMEHEADERSIZE_MAX];
    // Reads the `n` bytes at `at`; false when they are not all there.
    const auto read_whole = [&](size_t n, uint64_t at) {
        const ReadResult got = read(head, n, at);
        result.read_error = got.error;
        return got.error == 0 && got.bytes == n;
    };
    for (uint64_t offset = 0; offset < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof head, size - offset));
        if (!read_whole(n, offset)) return result.read_error != 0 ? result : fail(truncated);
        if (!may_start_member(Compression::zstd, head, std::min<size_t>(n, 4))) {
            return fail(result.frames.empty() ? damaged(Compression::zstd, "invalid frame header")
                                              : DecodeError{Compression::zstd, DecodeError::Kind::trailing, {}});
        }
        ZSTD_frameHeader header;
        const size_t needs = ZSTD_getFrameHeader(&header, head, n);
        if (ZSTD_isError(needs)) return fail(damaged(Compression::zstd, ZSTD_getErrorName(needs)));
        if (needs != 0) return fail(truncated);
        ZstdFrame f;
        f.offset = offset;
        f.skippable = header.frameType == ZSTD_skippableFrame;
        uint64_t end = offset;
        if (f.skippable) {
            // Its header is its magic and its size (the library leaves
            // headerSize unset for it).
            end += ZSTD_SKIPPABLEHEADERSIZE + header.frameContentSize;
        } else {
            end += header.headerSize;
            f.window_size = header.windowSize;
            if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) f.content_size = header.frameContentSize;
            // The blocks, each after a header of 3 bytes, little-endian: bit
            // 0 marks the last, bits 1-2 the type (raw, RLE: one byte
            // repeated, compressed, reserved), the rest the size.
            for (bool last = false; !last;) {
                if (!read_whole(3, end)) return result.read_error != 0 ? result : fail(truncated);
                const uint32_t block = head[0] | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16;
                last = (block & 1) != 0;
                const uint32_t type = block >> 1 & 3;
                if (type == 3) return fail(damaged(Compression::zstd, "corrupt data"));
                end += 3 + (type == 1 ? 1 : block >> 3);
            }
            if (header.checksumFlag != 0) end += 4;
        }
        if (end > size) return fail(truncated);
        f.compressed_size = end - offset;
        result.frames.push_back(f);
        offset = end;
    }
    if (result.frames.empty()) return fail(truncated);
    return result;
}

ZstdFrames zstd_frames(const unsigned char* bytes, size_t n) {
    return zstd_frames(
        [bytes, n](unsigned char* buf, size_t want, uint64_t offset) {
            const size_t got = offset >= n ? 0 : std::min<size_t>(want, n - offset);
            if (got != 0) std::memcpy(buf, bytes + offset, got);
            return ReadResult{got, 0};
        },
        n);
}
