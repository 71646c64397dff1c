// Compressed input against reference decoders. The fuzz bytes are either
// compressed data as they are (possibly damaged), or rows (rows_from)
// compressed here in a format, in members cut where the fuzz bytes say,
// then perhaps damaged. Whatever the data, every way of reading, and the data
// given twice as two inputs, must end, stay within its memory, and give:
//   - when the reference decoder refuses the data, the damaged-data error of
//     its format, never totals nor a row of it;
//   - when it decodes it, the outcome of the byte-at-a-time path over the
//     plain bytes it gives;
//   - when the input is not compressed by the detection rule, that of the
//     bytes as they are.
// The reference is each format's library called on the whole data at once,
// member after member: zlib's inflate for gzip (the program inflates with
// ISA-L), ZSTD_decompress, lzma_stream_buffer_decode and one
// BZ2_bzDecompress call per stream; never the program's Decoder.
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "compressors.h"
#include "fuzz_support.h"
#include "support.h"

namespace {

using compressors::Bytes;

// The most plain bytes the reference makes; data that holds more (a bomb)
// may have any outcome but a crash, a leak or a hang.
constexpr size_t REFERENCE_PLAIN_BYTES = size_t{16} << 20;

struct Reference {
    enum class Kind { plain, damaged, too_many } kind = Kind::plain;
    Bytes plain;
};

Reference damaged() { return Reference{Reference::Kind::damaged, {}}; }
Reference too_many() { return Reference{Reference::Kind::too_many, {}}; }

// How one call of a library on a member ended.
enum class Ended { member, full, damaged };

// The members of the data decoded in turn, each by one call of `member(at,
// made, out)`, which decodes the member at `in + at` into the room at
// `out + made` and moves both past what it took and made.
template <typename Member>
Reference decode_members(size_t n, Member member) {
    Reference ref;
    ref.plain.resize(REFERENCE_PLAIN_BYTES);
    size_t at = 0, made = 0;
    while (at < n) {
        const Ended ended = member(at, made, reinterpret_cast<unsigned char*>(ref.plain.data()));
        if (ended == Ended::full) return too_many();
        if (ended == Ended::damaged) return damaged();  // bad data, or it ends inside a member
    }
    ref.plain.resize(made);
    return ref;
}

Reference reference_gzip(const unsigned char* in, size_t n) {
    return decode_members(n, [&](size_t& at, size_t& made, unsigned char* out) {
        z_stream z{};
        check(inflateInit2(&z, 16 + MAX_WBITS) == Z_OK, "inflateInit2");
        z.next_in = const_cast<unsigned char*>(in + at);
        z.avail_in = static_cast<uInt>(n - at);
        z.next_out = out + made;
        z.avail_out = static_cast<uInt>(REFERENCE_PLAIN_BYTES - made);
        const int r = inflate(&z, Z_FINISH);
        at = n - z.avail_in;
        made = REFERENCE_PLAIN_BYTES - z.avail_out;
        inflateEnd(&z);
        if (r == Z_STREAM_END) return Ended::member;
        return r == Z_BUF_ERROR && z.avail_out == 0 ? Ended::full : Ended::damaged;
    });
}

// The window of the zstd frame at `frame` (its whole header there), by its
// header's layout (RFC 8878, 3.1.1.1): a single-segment frame's window is
// its content, whose size the one-shot call below checks; others give it in
// their Window_Descriptor, the byte after the Frame_Header_Descriptor.
uint64_t zstd_window(const unsigned char* frame) {
    const bool single_segment = (frame[4] & 0x20) != 0;
    if (single_segment) return 0;
    const unsigned exponent = frame[5] >> 3, mantissa = frame[5] & 7;
    const uint64_t base = uint64_t{1} << (10 + exponent);
    return base + base / 8 * mantissa;
}

Reference reference_zstd(const unsigned char* in, size_t n) {
    // A frame whose window is larger than a decoder may take is refused,
    // whatever its content (the one-shot call needs no window). Skippable
    // frames have none.
    static constexpr unsigned char MAGIC[] = {0x28, 0xB5, 0x2F, 0xFD};
    for (size_t at = 0; at < n;) {
        const size_t size = ZSTD_findFrameCompressedSize(in + at, n - at);
        if (ZSTD_isError(size)) break;  // ZSTD_decompress says so below
        if (std::equal(MAGIC, MAGIC + 4, in + at) && zstd_window(in + at) > DECODER_MEMORY_LIMIT) return damaged();
        at += size;
    }
    Reference ref;
    ref.plain.resize(REFERENCE_PLAIN_BYTES);
    const size_t r = ZSTD_decompress(ref.plain.data(), ref.plain.size(), in, n);
    if (ZSTD_isError(r)) return ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall ? too_many() : damaged();
    ref.plain.resize(r);
    return ref;
}

Reference reference_xz(const unsigned char* in, size_t n) {
    return decode_members(n, [&](size_t& at, size_t& made, unsigned char* out) {
        uint64_t memory_limit = DECODER_MEMORY_LIMIT;
        const lzma_ret r =
            lzma_stream_buffer_decode(&memory_limit, 0, nullptr, in, &at, n, out, &made, REFERENCE_PLAIN_BYTES);
        if (r != LZMA_OK) return r == LZMA_BUF_ERROR ? Ended::full : Ended::damaged;
        // Stream padding: zero bytes in fours, before another stream or the end.
        const size_t from = at;
        while (at < n && in[at] == 0) ++at;
        return (at - from) % 4 == 0 ? Ended::member : Ended::damaged;
    });
}

Reference reference_bzip2(const unsigned char* in, size_t n) {
    return decode_members(n, [&](size_t& at, size_t& made, unsigned char* out) {
        bz_stream b{};
        check(BZ2_bzDecompressInit(&b, 0, 0) == BZ_OK, "BZ2_bzDecompressInit");
        b.next_in = const_cast<char*>(reinterpret_cast<const char*>(in + at));
        b.avail_in = static_cast<unsigned>(n - at);
        b.next_out = reinterpret_cast<char*>(out + made);
        b.avail_out = static_cast<unsigned>(REFERENCE_PLAIN_BYTES - made);
        const int r = BZ2_bzDecompress(&b);
        at = n - b.avail_in;
        made = REFERENCE_PLAIN_BYTES - b.avail_out;
        BZ2_bzDecompressEnd(&b);
        if (r == BZ_STREAM_END) return Ended::member;
        return r == BZ_OK && b.avail_out == 0 ? Ended::full : Ended::damaged;
    });
}

Reference reference(Compression format, const Bytes& data) {
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    switch (format) {
        case Compression::gzip: return reference_gzip(in, data.size());
        case Compression::zstd: return reference_zstd(in, data.size());
        case Compression::xz: return reference_xz(in, data.size());
        case Compression::bzip2: return reference_bzip2(in, data.size());
        case Compression::none: break;
    }
    return damaged();
}

// The data of a built input. Its first fuzz bytes (ByteReader gives zeros
// past the end) say:
//   0: bits 0-1 the format, bits 2-3 the damage (none, a byte changed, cut
//      short, bytes after it), bit 4 zstd frames that give their size, bit 5
//      a zstd skippable frame after each frame;
//   1: bits 0-1 how many cuts (0 to 3) of the plain bytes into members;
//   2-7: the cuts, two bytes each (modulo the plain bytes' length + 1:
//      empty members too);
//   8-10: the damage's place (two bytes, modulo the data's length) and byte;
// the rest are the rows' (rows_from).
constexpr size_t BUILT_HEADER_BYTES = 11;

Bytes built_data(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    const uint8_t how = in.next();
    const Compression format = compressors::FORMATS[how & 3];
    const unsigned damage = how >> 2 & 3;
    const bool sized = (how & 0x10) != 0;
    const bool skippable = (how & 0x20) != 0 && format == Compression::zstd;
    const Bytes plain = size > BUILT_HEADER_BYTES ? rows_from(data + BUILT_HEADER_BYTES, size - BUILT_HEADER_BYTES) : "";
    std::vector<size_t> cuts(in.next() & 3);
    for (size_t& cut : cuts) {
        cut = (size_t{in.next()} << 8 | in.next()) % (plain.size() + 1);
    }
    for (size_t k = cuts.size(); k < 3; ++k) (void)in.next(), (void)in.next();
    std::sort(cuts.begin(), cuts.end());
    Bytes out;
    for (size_t k = 0, from = 0; k <= cuts.size(); ++k) {
        const size_t to = k < cuts.size() ? cuts[k] : plain.size();
        const Bytes piece = plain.substr(from, to - from);
        out += compressors::compress_feed(format, compressors::feed_of(piece), sized, piece.size());
        if (skippable) out += Bytes("\x50\x2A\x4D\x18\x02\x00\x00\x00xy", 10);
        from = to;
    }
    const size_t place = (size_t{in.next()} << 8 | in.next()) % out.size();
    const uint8_t byte = in.next();
    switch (damage) {
        case 1: out[place] = static_cast<char>(out[place] ^ (byte | 1)); break;
        case 2: out.resize(place); break;
        case 3: out += Bytes(1 + byte % 8, static_cast<char>(byte)); break;
        default: break;
    }
    return out;
}

// The outcome of `data` by the references: the detection rule, then the
// reference decoder, then the byte-at-a-time path.
struct Expected {
    Compression format = Compression::none;
    Reference::Kind kind = Reference::Kind::plain;
    Reading reading;
};

Expected expected_of(const Bytes& data) {
    Expected e;
    const auto* base = reinterpret_cast<const unsigned char*>(data.data());
    const size_t head = std::min<size_t>(data.size(), MAX_ROW_BYTES + 1);
    e.format = input_compression(base, head, head == data.size()).value_or(Compression::none);
    if (e.format == Compression::none) {
        e.reading = rows_at_a_time(data);
        return e;
    }
    Reference ref = reference(e.format, data);
    e.kind = ref.kind;
    if (ref.kind == Reference::Kind::plain) e.reading = rows_at_a_time(ref.plain);
    return e;
}

// Whether a run of the data (`copies` times over, as inputs in turn) gave
// what the references say.
bool as_expected(const AggregateResult& r, const Expected& e, unsigned copies) {
    switch (e.kind) {
        case Reference::Kind::too_many:
            return true;
        case Reference::Kind::damaged:
            return r.error && r.error->kind == ErrorKind::damaged && r.error->input() == 0 &&
                   r.error->format == compression_name(e.format);
        case Reference::Kind::plain:
            break;
    }
    if (copies == 1 || e.reading.fault != RowFault::none) {
        if (r.error && r.error->input() != 0) return false;
        return same_outcome(r, e.reading);
    }
    TotalsMap twice = e.reading.totals;
    merge_totals(twice, e.reading.totals);
    return !r.error && r.totals == twice;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Byte 0 with bit 7 set: the data as it is; else built.
    if (size == 0) return 0;
    const Bytes bytes = (data[0] & 0x80) != 0 ? Bytes(reinterpret_cast<const char*>(data + 1), size - 1)
                                              : built_data(data + 1, size - 1);
    const Expected expected = expected_of(bytes);
    const unsigned workers = fuzz_worker_count(size);
    for (Way mode : READ_MODES) {
        check(as_expected(aggregate_bytes(bytes, workers, mode), expected, 1),
              "every way of reading gives what the reference decoder's plain bytes give");
    }
    // Twice, as two inputs that are read side by side.
    AggregateOptions options;
    options.workers = workers;
    options.key = TEST_KEY;
    const auto* base = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::vector<InputSpec> inputs = {InputSpec::memory(base, bytes.size()), InputSpec::memory(base, bytes.size())};
    check(as_expected(aggregate_inputs(inputs, options), expected, 2), "two inputs give the totals of both");
    return 0;
}
