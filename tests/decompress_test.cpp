// The decoders of compressed input, on data compressed here by the formats'
// libraries (gzip by zlib): round trips fed in awkward pieces, damaged data
// that must fail with its error, a bomb of NULs in bounded memory, and the
// frames of a zstd file.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <lzma.h>
#include <malloc.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "input/decompress.h"
#include "input/input_start.h"
#include "engine/row_parser.h"
#include "compressors.h"

namespace {

using namespace compressors;

// A source for a DecodingReader: `data` from `at` on, at most `piece` bytes
// a call.
CompressedSource source_of(const Bytes& data, size_t& at, size_t piece = SIZE_MAX) {
    return [&data, &at, piece](unsigned char* buf, size_t n) {
        const size_t k = std::min({n, piece, data.size() - at});
        std::copy_n(data.data() + at, k, buf);
        at += k;
        return ReadResult{k, 0};
    };
}

struct Decoded {
    Bytes plain;
    std::optional<DecodeError> error;
};

// Pushes `data` into a Decoder in the pieces that `next_piece` sizes, with
// an output buffer of `out_n` bytes; then ends it.
Decoded push(Compression format, const Bytes& data, const std::function<size_t(size_t at)>& next_piece,
             size_t out_n, unsigned threads = 1) {
    Decoder decoder(format, threads);
    std::vector<unsigned char> out(out_n);
    Decoded d;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    size_t at = 0;
    for (;;) {
        const size_t piece = std::min(std::max<size_t>(next_piece(at), 1), data.size() - at);
        size_t taken = 0;
        for (;;) {
            const DecodeStep step = decoder.decode(bytes + at + taken, piece - taken, out.data(), out_n);
            d.plain.append(reinterpret_cast<const char*>(out.data()), step.produced);
            taken += step.consumed;
            if (step.error) {
                d.error = step.error;
                return d;
            }
            if (step.produced == out_n) continue;
            // Room was left: the piece must be all taken.
            EXPECT_EQ(taken, piece) << "at " << at;
            break;
        }
        at += piece;
        if (at == data.size()) break;
    }
    d.error = decoder.finish();
    return d;
}

Decoded push_whole(Compression format, const Bytes& data, size_t out_n = 1 << 21) {
    return push(format, data, [&](size_t) { return data.size(); }, out_n);
}

// Reads `data` through a DecodingReader whose source gives it `piece` bytes
// a call, into reads of `out_n` bytes.
Decoded read_through(Compression format, const Bytes& data, size_t piece, size_t out_n) {
    size_t at = 0;
    DecodingReader reader(format, source_of(data, at, piece));
    std::vector<unsigned char> out(out_n);
    Decoded d;
    for (;;) {
        const DecodingReader::Result r = reader.read(out.data(), out_n);
        EXPECT_EQ(r.read_error, 0);
        d.plain.append(reinterpret_cast<const char*>(out.data()), r.bytes);
        if (r.error) {
            d.error = r.error;
            return d;
        }
        if (r.bytes < out_n) return d;
    }
}

std::string name(Compression format) { return std::string(compression_name(format)); }

std::string error_text(const std::optional<DecodeError>& error) {
    return error ? decode_error_text(*error) : std::string("no error");
}

// --- Detection -----------------------------------------------------------------

TEST(Detection, EachFormatFromItsOwnDataAndNoTextRow) {
    const Bytes plain = rows(100);
    for (const Compression format : FORMATS) {
        for (const Bytes& data : {compress(format, plain), compress(format, "")}) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
            EXPECT_EQ(detect_compression(bytes, data.size()), format) << name(format);
            // The one rule: the input's start says the same.
            EXPECT_EQ(input_compression(bytes, data.size(), true), format) << name(format);
            // Cut short of its magic, it is none.
            EXPECT_EQ(detect_compression(bytes, 2), Compression::none) << name(format);
        }
    }
    // Starts of text that come close; "BZh91AY&SY" is a whole bzip2 magic,
    // which the caller tells from a row.
    const std::vector<std::pair<Bytes, Compression>> cases = {
        {"BZh91AY&SY;12.3\n", Compression::bzip2},
        {"BZh9;12.3\n", Compression::none},
        {"BZh01AY&SY;1.0\n", Compression::none},
        {"BZh", Compression::none},
        {Bytes("\x1F\x8B\x07;1.0\n", 7), Compression::none},
        {Bytes("\x28\xB5\x2F", 3), Compression::none},
        // A skippable frame first, as a parallel compressor makes the file.
        {Bytes("\x50\x2A\x4D\x18", 4), Compression::zstd},
        {Bytes("\x4F\x2A\x4D\x18", 4), Compression::none},
        {Bytes("\xFD" "7zXZ;1.0\n", 9), Compression::none},
        {"Oslo;-3.7\n", Compression::none},
        {"", Compression::none},
    };
    for (const auto& [text, format] : cases) {
        EXPECT_EQ(detect_compression(reinterpret_cast<const unsigned char*>(text.data()), text.size()), format)
            << text;
    }
}

// An input counts as compressed only when its first line is no row: a name
// that starts with each whole magic is text, and so is the rest of it cut
// anywhere. Bytes that leave it open ask for more.
TEST(Detection, AFirstRowIsTextWhateverItsMagic) {
    const std::vector<Bytes> magics = {Bytes("\x1F\x8B\x08\x00", 4), Bytes("\x28\xB5\x2F\xFD", 4), Bytes("\x5F\x2A\x4D\x18", 4),
                                       Bytes("\xFD" "7zXZ\x00", 6), "BZh91AY&SY", Bytes("BZh9\x17\x72\x45\x38\x50\x90", 10)};
    for (const Bytes& magic : magics) {
        for (const Bytes& line : {magic + ";12.3\n", magic + "x;-1.0\r\nOslo;1.0\n", magic + ";1.0"}) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
            EXPECT_EQ(input_compression(bytes, line.size(), true), Compression::none) << line;
            // Cut short of the bytes that must fail to decode, the input
            // going on, it is not decided.
            EXPECT_EQ(input_compression(bytes, line.size(), false), std::nullopt) << line;
        }
        const Bytes malformed = magic + ";12.34\n";
        const auto* bytes = reinterpret_cast<const unsigned char*>(malformed.data());
        EXPECT_NE(input_compression(bytes, malformed.size(), false), Compression::none) << malformed;
    }
    // Compressed data whose first line is a row (a small file's plain bytes
    // in a stored block) is compressed: it decodes.
    for (const Compression format : FORMATS) {
        const Bytes data = compress(format, "Oslo;1.0\nLima;5.0\n");
        const auto* start = reinterpret_cast<const unsigned char*>(data.data());
        EXPECT_EQ(input_compression(start, data.size(), true), format) << name(format);
    }
    // No newline within a row's bound: compressed, however long.
    Bytes long_line = "BZh91AY&SY" + Bytes(MAX_ROW_BYTES, 'a');
    const auto* bytes = reinterpret_cast<const unsigned char*>(long_line.data());
    EXPECT_EQ(input_compression(bytes, long_line.size(), false), Compression::bzip2);
    EXPECT_EQ(input_compression(bytes, MAX_ROW_BYTES, false), std::nullopt);
}

// --- Round trips -----------------------------------------------------------------

TEST(RoundTrip, OneMemberAndSeveralInAwkwardPieces) {
    const Bytes plain = rows(12000);
    // Cuts mid-row, an empty member, and one at the very start.
    const std::vector<size_t> cuts = {0, 1, 5000, 5000, 5003, plain.size() / 2 + 7};
    for (const Compression format : FORMATS) {
        std::vector<size_t> edges;
        const Bytes one = compress(format, plain);
        const Bytes several = compress_members(format, plain, cuts, &edges);
        for (const Bytes* data : {&one, &several}) {
            const std::string what = name(format) + (data == &one ? ", one member" : ", several");
            // Pieces of one byte, of primes, and cut one byte before and
            // after every member edge.
            const std::vector<std::pair<std::string, std::function<size_t(size_t)>>> pieces = {
                {"whole", [&](size_t) { return data->size(); }},
                {"1", [](size_t) { return size_t{1}; }},
                {"7", [](size_t) { return size_t{7}; }},
                {"4093", [](size_t) { return size_t{4093}; }},
                {"edges", [&](size_t at) {
                     for (const size_t e : edges) {
                         if (at < e - 1) return e - 1 - at;
                         if (at < e + 1) return e + 1 - at;
                     }
                     return data->size() - at;
                 }},
            };
            for (const auto& [piece_name, piece] : pieces) {
                for (const size_t out_n : {size_t{1} << 21, size_t{4099}, size_t{1}}) {
                    if (out_n == 1 && piece_name != "4093") continue;  // a byte at a time: once is enough
                    const Decoded d = push(format, *data, piece, out_n);
                    EXPECT_FALSE(d.error) << what << ", pieces " << piece_name << ": " << error_text(d.error);
                    EXPECT_TRUE(d.plain == plain) << what << ", pieces " << piece_name << ", output " << out_n;
                }
            }
            const Decoded r = read_through(format, *data, 997, 1 << 20);
            EXPECT_FALSE(r.error) << what << ": " << error_text(r.error);
            EXPECT_TRUE(r.plain == plain) << what << " through the reader";
        }
    }
}

// An xz stream of many sized blocks decodes to the same bytes, and fails the
// same way, whether its blocks are decoded side by side or in turn.
TEST(RoundTrip, XzBlocksSideBySide) {
    const Bytes plain = rows(60000);
    const Bytes data = xz_blocks(plain, 64 << 10);
    ASSERT_GT(plain.size(), size_t{8} * (64 << 10));
    const auto flipped = [&] {
        Bytes d = data;
        d[d.size() / 2] = static_cast<char>(d[d.size() / 2] ^ 0x20);
        return d;
    }();
    const Bytes truncated = data.substr(0, data.size() * 2 / 3);
    for (const unsigned threads : {1u, 2u, 3u}) {
        for (const size_t piece : {size_t{4093}, data.size()}) {
            const Decoded d = push(Compression::xz, data, [&](size_t) { return piece; }, 1 << 20, threads);
            EXPECT_FALSE(d.error) << threads << " threads: " << error_text(d.error);
            EXPECT_TRUE(d.plain == plain) << threads << " threads, pieces of " << piece;
        }
        const Decoded bad = push_whole(Compression::xz, flipped, 1 << 20);
        const Decoded bad_threaded = push(Compression::xz, flipped, [&](size_t) { return flipped.size(); }, 1 << 20, threads);
        ASSERT_TRUE(bad.error && bad_threaded.error) << threads << " threads";
        EXPECT_EQ(*bad_threaded.error, *bad.error) << threads << " threads";
        const Decoded cut = push(Compression::xz, truncated, [&](size_t) { return truncated.size(); }, 1 << 20, threads);
        ASSERT_TRUE(cut.error) << threads << " threads";
        EXPECT_EQ(cut.error->kind, DecodeError::Kind::truncated) << threads << " threads";
    }
}

// Members bigger than the reader's input buffer and the output's 2 MiB: the
// reader fills each buffer whole but the last.
TEST(RoundTrip, ReaderFillsWholeBuffers) {
    const Bytes plain = rows(400000);
    ASSERT_GT(plain.size(), size_t{5} << 20);
    for (const Compression format : FORMATS) {
        const Bytes data = compress_members(format, plain, {plain.size() / 3});
        size_t at = 0;
        DecodingReader reader(format, source_of(data, at));
        std::vector<unsigned char> out(2 << 20);
        Bytes got;
        for (;;) {
            const DecodingReader::Result r = reader.read(out.data(), out.size());
            ASSERT_FALSE(r.error) << name(format) << ": " << error_text(r.error);
            got.append(reinterpret_cast<const char*>(out.data()), r.bytes);
            if (r.bytes < out.size()) break;
        }
        EXPECT_TRUE(got == plain) << name(format);
        // Past its end it stays ended.
        const DecodingReader::Result again = reader.read(out.data(), out.size());
        EXPECT_EQ(again.bytes, 0u);
        EXPECT_FALSE(again.error);
    }
}

TEST(RoundTrip, EmptyMembersAlone) {
    for (const Compression format : FORMATS) {
        const Decoded d = push_whole(format, compress(format, "") + compress(format, ""));
        EXPECT_FALSE(d.error) << name(format) << ": " << error_text(d.error);
        EXPECT_EQ(d.plain, "");
    }
}

// A read error of the source comes back as it is.
TEST(RoundTrip, ReaderPassesOnTheSourcesError) {
    DecodingReader reader(Compression::gzip, [](unsigned char*, size_t) { return ReadResult{0, EIO}; });
    unsigned char out[16];
    const DecodingReader::Result r = reader.read(out, sizeof out);
    EXPECT_EQ(r.read_error, EIO);
    EXPECT_EQ(r.bytes, 0u);
}

// --- Damaged data ---------------------------------------------------------------

using Kind = DecodeError::Kind;

TEST(Damaged, TruncatedAnywhereIsAnError) {
    const Bytes plain = rows(3000);
    for (const Compression format : FORMATS) {
        std::vector<size_t> edges;
        const Bytes data = compress_members(format, plain, {plain.size() / 2 + 3}, &edges);
        std::vector<size_t> ends = {0, 1, 2, 3, 5, 9, 17, data.size() - 1, data.size() - 4, data.size() - 9};
        for (size_t k = 1; k < 24; ++k) ends.push_back(data.size() * k / 24);
        for (const size_t e : edges) ends.insert(ends.end(), {e - 1, e + 1, e + 3, e + 5});
        for (const size_t end : ends) {
            if (std::find(edges.begin(), edges.end(), end) != edges.end()) continue;  // whole members
            for (const bool pieces : {false, true}) {
                const Bytes cut = data.substr(0, end);
                const Decoded d = pieces ? push(format, cut, [](size_t) { return size_t{13}; }, 4099)
                                         : push_whole(format, cut);
                ASSERT_TRUE(d.error) << name(format) << " cut at " << end << " of " << data.size();
                EXPECT_EQ(d.error->kind, Kind::truncated)
                    << name(format) << " cut at " << end << ": " << error_text(d.error);
                EXPECT_TRUE(plain.starts_with(d.plain)) << name(format) << " cut at " << end;
            }
        }
    }
}

TEST(Damaged, FlippedBytesChecksumsAndTrailingBytes) {
    const Bytes plain = rows(3000);
    struct Case {
        std::string what;
        std::function<Bytes(Compression, const Bytes&)> damage;
        std::vector<Kind> kinds;  // any of them
    };
    const auto flip = [](Bytes data, size_t at) {
        data[at] = static_cast<char>(data[at] ^ 0x55);
        return data;
    };
    const std::vector<Case> cases = {
        {"a byte flipped a third in", [&](Compression, const Bytes& d) { return flip(d, d.size() / 3); },
         {Kind::damaged, Kind::truncated}},
        {"a byte flipped half way", [&](Compression, const Bytes& d) { return flip(d, d.size() / 2); },
         {Kind::damaged, Kind::truncated}},
        // The last bytes: gzip's length and zstd's content checksum; the
        // stream footer of xz, the stream checksum of bzip2.
        {"the checksum at the end", [&](Compression f, const Bytes& d) {
             return flip(d, d.size() - (f == Compression::xz ? 12 : f == Compression::bzip2 ? 3 : 1));
         },
         {Kind::damaged}},
        {"gzip's CRC-32", [&](Compression f, const Bytes& d) { return f == Compression::gzip ? flip(d, d.size() - 8) : flip(d, d.size() - 2); },
         {Kind::damaged}},
        {"text after the last member", [](Compression, const Bytes& d) { return d + "Oslo;1.0\n"; }, {Kind::trailing}},
        {"zero bytes after the last member",
         [](Compression f, const Bytes& d) { return d + Bytes(f == Compression::xz ? 3 : 4, '\0'); },
         {Kind::trailing}},
        {"a member's magic alone after the last", [](Compression f, const Bytes& d) {
             return d + compress(f, "x").substr(0, f == Compression::bzip2 ? 4 : 3);
         },
         {Kind::truncated}},
        {"text before a member", [](Compression, const Bytes& d) { return "Oslo;1.0\n" + d; }, {Kind::damaged}},
    };
    for (const Compression format : FORMATS) {
        const Bytes data = compress_members(format, plain, {plain.size() / 4});
        for (const Case& c : cases) {
            const Bytes bad = c.damage(format, data);
            for (const bool pieces : {false, true}) {
                const Decoded d = pieces ? push(format, bad, [](size_t) { return size_t{5}; }, 1021) : push_whole(format, bad);
                ASSERT_TRUE(d.error) << name(format) << ", " << c.what;
                EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), d.error->kind), c.kinds.end())
                    << name(format) << ", " << c.what << ": " << error_text(d.error);
            }
        }
    }
}

// A gzip member whose reserved flag bits are set is refused, as gzip and
// zlib refuse it, first or after another member, whole or in pieces.
TEST(Damaged, GzipReservedFlagsAreAnError) {
    const Bytes good = compress(Compression::gzip, "Oslo;1.0\n");
    for (const int bit : {5, 6, 7}) {
        Bytes bad = good;
        bad[3] = static_cast<char>(bad[3] | 1 << bit);
        for (const Bytes& data : {bad, good + bad}) {
            for (const bool pieces : {false, true}) {
                const Decoded d = pieces ? push(Compression::gzip, data, [](size_t) { return size_t{1}; }, 7)
                                         : push_whole(Compression::gzip, data);
                ASSERT_TRUE(d.error) << bit << ", " << data.size() << " bytes";
                EXPECT_NE(d.error->kind, Kind::truncated) << bit;
            }
        }
    }
}

// Every optional part of a gzip header (RFC 1952, 2.3), the header's own
// CRC-16 (FHCRC) among them, read whole or a byte at a time, as zlib writes
// it; a CRC-16 that does not match is damaged data.
TEST(RoundTrip, GzipHeadersWithEveryOptionalPart) {
    const Bytes plain = rows(300);
    const auto member = [&](bool extra, bool name, bool comment, bool hcrc) {
        z_stream z{};
        EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        unsigned char extra_bytes[] = {'V', 'e', 3, 0, 1, 2, 3};
        char file_name[] = "m.txt";
        char text[] = "rows of stations";
        gz_header header{};
        header.extra = extra ? extra_bytes : Z_NULL;
        header.extra_len = sizeof extra_bytes;
        header.name = name ? reinterpret_cast<Bytef*>(file_name) : Z_NULL;
        header.comment = comment ? reinterpret_cast<Bytef*>(text) : Z_NULL;
        header.hcrc = hcrc ? 1 : 0;
        EXPECT_EQ(deflateSetHeader(&z, &header), Z_OK);
        Bytes out(deflateBound(&z, plain.size()) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
        z.avail_in = static_cast<uInt>(plain.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        out.resize(z.total_out);
        deflateEnd(&z);
        return out;
    };
    for (int parts = 0; parts < 16; ++parts) {
        const bool hcrc = parts & 8;
        const Bytes one = member(parts & 1, parts & 2, parts & 4, hcrc);
        const Bytes two = one + one;
        for (const size_t piece : {size_t{1}, size_t{3}, two.size()}) {
            const Decoded d = push(Compression::gzip, two, [&](size_t) { return piece; }, 4099);
            EXPECT_FALSE(d.error) << "parts " << parts << ", pieces of " << piece << ": " << error_text(d.error);
            EXPECT_TRUE(d.plain == plain + plain) << "parts " << parts << ", pieces of " << piece;
        }
        if (hcrc) {
            // A changed MTIME byte no longer matches the CRC-16.
            Bytes bad = one;
            bad[5] = static_cast<char>(bad[5] ^ 1);
            const Decoded d = push_whole(Compression::gzip, bad);
            ASSERT_TRUE(d.error) << "parts " << parts;
            EXPECT_EQ(error_text(d.error), "the gzip data is damaged (wrong header checksum)");
        }
    }
}

TEST(Damaged, XzPaddingBetweenStreamsIsAllowedInFours) {
    const Bytes a = compress(Compression::xz, "Oslo;1.0\n");
    const Bytes b = compress(Compression::xz, "Lima;2.0\n");
    const Decoded padded = push(Compression::xz, a + Bytes(8, '\0') + b + Bytes(4, '\0'), [](size_t) { return size_t{3}; }, 64);
    EXPECT_FALSE(padded.error) << error_text(padded.error);
    EXPECT_EQ(padded.plain, "Oslo;1.0\nLima;2.0\n");
    EXPECT_EQ(push_whole(Compression::xz, a + Bytes(6, '\0') + b).error->kind, Kind::trailing);
    EXPECT_EQ(push_whole(Compression::xz, Bytes(4, '\0') + a).error->kind, Kind::damaged);
}

TEST(Damaged, EmptyInputAndErrorsThatStay) {
    for (const Compression format : FORMATS) {
        EXPECT_EQ(push_whole(format, "").error, (DecodeError{format, Kind::truncated, {}})) << name(format);
        Decoder decoder(format);
        unsigned char out[64];
        const auto* text = reinterpret_cast<const unsigned char*>("Oslo;1.0\n");
        const DecodeStep first = decoder.decode(text, 9, out, sizeof out);
        ASSERT_TRUE(first.error) << name(format);
        EXPECT_EQ(decoder.decode(text, 9, out, sizeof out).error, first.error);
        EXPECT_EQ(decoder.finish(), first.error);
    }
}

TEST(Damaged, Texts) {
    const std::vector<std::pair<DecodeError, std::string>> cases = {
        {{Compression::gzip, Kind::damaged, "invalid block"}, "the gzip data is damaged (invalid block)"},
        {{Compression::gzip, Kind::truncated, {}}, "the gzip data ends before its last member is complete"},
        {{Compression::zstd, Kind::truncated, {}}, "the zstd data ends before its last frame is complete"},
        {{Compression::xz, Kind::trailing, {}}, "the xz data is followed by bytes that are not xz data"},
        {{Compression::bzip2, Kind::truncated, {}}, "the bzip2 data ends before its last stream is complete"},
        {{Compression::zstd, Kind::too_large, {}}, "the zstd data needs more than 1 GiB of memory to decode"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(decode_error_text(error), text);
    // What the libraries find reads the same way.
    Bytes gzip = compress(Compression::gzip, rows(10));
    gzip[gzip.size() - 1] ^= 1;
    EXPECT_EQ(error_text(push_whole(Compression::gzip, gzip).error), "the gzip data is damaged (wrong checksum or length)");
    Bytes zstd = compress(Compression::zstd, rows(10));
    zstd[zstd.size() - 1] ^= 1;
    EXPECT_EQ(error_text(push_whole(Compression::zstd, zstd).error), "the zstd data is damaged (wrong checksum)");
}

// A frame whose header asks for a window beyond the limit is refused before
// the window is allocated. Made by hand: no flags, a window descriptor of
// exponent 21 (2^(10 + 21) bytes), one last raw block of one byte.
TEST(Damaged, ZstdWindowBeyondTheLimit) {
    const Bytes frame("\x28\xB5\x2F\xFD\x00\xA8\x09\x00\x00x", 10);
    EXPECT_EQ(push_whole(Compression::zstd, frame).error, (DecodeError{Compression::zstd, Kind::too_large, {}}));
    Bytes small = frame;
    small[5] = 0x00;  // 1 KiB
    const Decoded d = push_whole(Compression::zstd, small);
    EXPECT_FALSE(d.error) << error_text(d.error);
    EXPECT_EQ(d.plain, "x");
}

// --- Bounded memory -------------------------------------------------------------

// NULs compressed a thousandfold and more: decoding them through 2 MiB
// buffers holds the heap to the decoder's state, however much comes out.
TEST(Bomb, NulsDecodeInBoundedMemory) {
    for (const Compression format : FORMATS) {
        // As much as each encoder makes in a second or two.
        const size_t plain_bytes = size_t{1} << (format == Compression::zstd ? 30 : format == Compression::gzip ? 28 : 26);
        const std::vector<char> zeros(1 << 20, '\0');
        const Bytes data = compress_feed(format, [&](const auto& take) {
            for (size_t at = 0; at < plain_bytes; at += zeros.size()) {
                take(zeros.data(), zeros.size(), at + zeros.size() >= plain_bytes);
            }
        });
        ASSERT_LT(data.size(), plain_bytes / 500) << name(format);
        const size_t heap_before = mallinfo2().uordblks + mallinfo2().hblkhd;
        size_t at = 0;
        DecodingReader reader(format, source_of(data, at));
        std::vector<unsigned char> out(2 << 20);
        size_t total = 0;
        size_t heap_most = 0;
        bool all_zero = true;
        for (;;) {
            const DecodingReader::Result r = reader.read(out.data(), out.size());
            ASSERT_FALSE(r.error) << name(format) << ": " << error_text(r.error);
            all_zero = all_zero && std::all_of(out.begin(), out.begin() + r.bytes, [](unsigned char b) { return b == 0; });
            total += r.bytes;
            const struct mallinfo2 m = mallinfo2();
            heap_most = std::max(heap_most, m.uordblks + m.hblkhd);
            if (r.bytes < out.size()) break;
        }
        EXPECT_EQ(total, plain_bytes) << name(format);
        EXPECT_TRUE(all_zero) << name(format);
        EXPECT_LT(heap_most - std::min(heap_most, heap_before), size_t{48} << 20) << name(format);
    }
}

// --- zstd frames ---------------------------------------------------------------

TEST(ZstdFrames, ListedFromTheirHeaders) {
    const Bytes a = rows(2000);
    const Bytes b = rows(3000);
    // A frame of known size, a skippable frame, a frame that streams (size
    // unknown), an empty frame of known size.
    const Bytes sized = compress_feed(Compression::zstd, feed_of(a), true, a.size());
    const Bytes skippable = Bytes("\x5A\x2A\x4D\x18\x03\x00\x00\x00xyz", 11);
    const Bytes streamed = compress_feed(Compression::zstd, [&](const auto& take) {
        take(b.data(), b.size() / 2, false);
        take(b.data() + b.size() / 2, b.size() - b.size() / 2, true);
    });
    const Bytes empty = compress_feed(Compression::zstd, feed_of(""), true, 0);
    const Bytes data = sized + skippable + streamed + empty;
    const ZstdFrames frames = zstd_frames(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    ASSERT_FALSE(frames.error) << error_text(frames.error);
    ASSERT_EQ(frames.frames.size(), 4u);
    const std::vector<std::pair<uint64_t, uint64_t>> places = {
        {0, sized.size()},
        {sized.size(), skippable.size()},
        {sized.size() + skippable.size(), streamed.size()},
        {sized.size() + skippable.size() + streamed.size(), empty.size()},
    };
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(frames.frames[k].offset, places[k].first) << k;
        EXPECT_EQ(frames.frames[k].compressed_size, places[k].second) << k;
        EXPECT_EQ(frames.frames[k].skippable, k == 1) << k;
    }
    EXPECT_EQ(frames.frames[0].content_size, a.size());
    EXPECT_FALSE(frames.frames[1].content_size);
    EXPECT_FALSE(frames.frames[2].content_size);
    EXPECT_EQ(frames.frames[3].content_size, 0u);
    // Each frame decodes alone; all of them, skippable one included, as one.
    EXPECT_EQ(push_whole(Compression::zstd, data.substr(places[2].first, places[2].second)).plain, b);
    const Decoded whole = push(Compression::zstd, data, [](size_t) { return size_t{3}; }, 977);
    EXPECT_FALSE(whole.error) << error_text(whole.error);
    EXPECT_TRUE(whole.plain == a + b);

    const auto frames_of = [](const Bytes& d) {
        return zstd_frames(reinterpret_cast<const unsigned char*>(d.data()), d.size()).error;
    };
    EXPECT_EQ(frames_of(data.substr(0, data.size() - 1))->kind, Kind::truncated);
    EXPECT_EQ(frames_of(data.substr(0, sized.size() + 2))->kind, Kind::truncated);
    EXPECT_EQ(frames_of(data + "Oslo;1.0\n")->kind, Kind::trailing);
    EXPECT_EQ(frames_of("Oslo;1.0\n")->kind, Kind::damaged);
    EXPECT_EQ(frames_of("")->kind, Kind::truncated);
}

}  // namespace
