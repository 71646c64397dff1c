// Data compressed in each format by the formats' own libraries (gzip by
// zlib), for the tests and fuzz targets of compressed input: one member
// (frame, stream) or several, cut where a test asks.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "input/decompress.h"

namespace compressors {

using Bytes = std::string;

// An encoder that refuses its options or its input is a fault of the
// caller: stop at once (no test framework here: the fuzz targets use it too).
inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "compressors: %s\n", what);
        std::abort();
    }
}

inline constexpr Compression FORMATS[] = {Compression::gzip, Compression::zstd, Compression::xz, Compression::bzip2};

// Rows of many stations, long enough to span several of a decoder's calls.
inline Bytes rows(size_t count) {
    Bytes text;
    for (size_t i = 0; i < count; ++i) {
        const size_t k = i * 2654435761u;
        text += "Station " + std::to_string(k % 997) + ";" + ((k >> 7) % 2 ? "-" : "") + std::to_string((k >> 9) % 100) +
                "." + std::to_string((k >> 3) % 10) + "\n";
    }
    return text;
}

// Feeds `make` the plain bytes in pieces of up to 1 MiB, for an encoder to
// take them as a stream.
using Feed = std::function<void(const std::function<void(const char*, size_t, bool last)>&)>;

inline Feed feed_of(const Bytes& plain) {
    return [&plain](const auto& take) {
        for (size_t at = 0;; at += 1 << 20) {
            const size_t n = std::min<size_t>(plain.size() - std::min(at, plain.size()), 1 << 20);
            const bool last = at + n >= plain.size();
            take(plain.data() + std::min(at, plain.size()), n, last);
            if (last) return;
        }
    };
}

// One member (frame, stream) of `format` holding what `feed` gives, made by
// the format's library as a stream (a zstd frame then says nothing of its
// size, unless `sized`).
inline Bytes compress_feed(Compression format, const Feed& feed, bool sized = false, size_t sized_bytes = 0) {
    Bytes out;
    std::vector<char> buf(1 << 16);
    // Calls `code(out, room, last)`, which encodes into the `room` bytes at
    // `out` and says {room left, member complete}, until it leaves room (the
    // piece is then all taken) and, at the last piece, the member is complete.
    const auto pump = [&](bool last, const auto& code) {
        for (;;) {
            const auto [left, complete] = code(buf.data(), buf.size(), last);
            out.append(buf.data(), buf.size() - left);
            if (left > 0 && (complete || !last)) return;
        }
    };
    switch (format) {
        case Compression::gzip: {
            z_stream z{};
            require(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflateInit2");
            feed([&](const char* p, size_t n, bool last) {
                z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
                z.avail_in = static_cast<uInt>(n);
                pump(last, [&](char* o, size_t room, bool end) {
                    z.next_out = reinterpret_cast<Bytef*>(o);
                    z.avail_out = static_cast<uInt>(room);
                    const int r = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
                    return std::pair<size_t, bool>(z.avail_out, r == Z_STREAM_END);
                });
            });
            deflateEnd(&z);
            break;
        }
        case Compression::zstd: {
            ZSTD_CCtx* c = ZSTD_createCCtx();
            ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
            if (sized) ZSTD_CCtx_setPledgedSrcSize(c, sized_bytes);
            feed([&](const char* p, size_t n, bool last) {
                ZSTD_inBuffer in{p, n, 0};
                pump(last, [&](char* o, size_t room, bool end) {
                    ZSTD_outBuffer ob{o, room, 0};
                    const size_t r = ZSTD_compressStream2(c, &ob, &in, end ? ZSTD_e_end : ZSTD_e_continue);
                    require(!ZSTD_isError(r), "ZSTD_compressStream2");
                    return std::pair<size_t, bool>(room - ob.pos, r == 0);
                });
            });
            ZSTD_freeCCtx(c);
            break;
        }
        case Compression::xz: {
            lzma_stream s = LZMA_STREAM_INIT;
            require(lzma_easy_encoder(&s, 1, LZMA_CHECK_CRC64) == LZMA_OK, "lzma_easy_encoder");
            feed([&](const char* p, size_t n, bool last) {
                s.next_in = reinterpret_cast<const uint8_t*>(p);
                s.avail_in = n;
                pump(last, [&](char* o, size_t room, bool end) {
                    s.next_out = reinterpret_cast<uint8_t*>(o);
                    s.avail_out = room;
                    const lzma_ret r = lzma_code(&s, end ? LZMA_FINISH : LZMA_RUN);
                    return std::pair<size_t, bool>(s.avail_out, r == LZMA_STREAM_END);
                });
            });
            lzma_end(&s);
            break;
        }
        case Compression::bzip2: {
            bz_stream b{};
            require(BZ2_bzCompressInit(&b, 1, 0, 0) == BZ_OK, "BZ2_bzCompressInit");
            feed([&](const char* p, size_t n, bool last) {
                b.next_in = const_cast<char*>(p);
                b.avail_in = static_cast<unsigned>(n);
                pump(last, [&](char* o, size_t room, bool end) {
                    b.next_out = o;
                    b.avail_out = static_cast<unsigned>(room);
                    const int r = BZ2_bzCompress(&b, end ? BZ_FINISH : BZ_RUN);
                    return std::pair<size_t, bool>(b.avail_out, r == BZ_STREAM_END);
                });
            });
            BZ2_bzCompressEnd(&b);
            break;
        }
        case Compression::none:
            break;
    }
    return out;
}

inline Bytes compress(Compression format, const Bytes& plain) { return compress_feed(format, feed_of(plain)); }

// The plain bytes cut at `cuts` (offsets, increasing), each piece one
// member; `edges` gets the compressed offsets where members meet.
inline Bytes compress_members(Compression format, const Bytes& plain, const std::vector<size_t>& cuts,
                       std::vector<size_t>* edges = nullptr) {
    Bytes out;
    size_t from = 0;
    for (size_t k = 0; k <= cuts.size(); ++k) {
        const size_t to = k < cuts.size() ? cuts[k] : plain.size();
        if (k > 0 && edges != nullptr) edges->push_back(out.size());
        out += compress(format, plain.substr(from, to - from));
        from = to;
    }
    return out;
}

// The plain bytes cut at `cuts` (offsets, increasing; a cut repeated makes
// an empty frame), each piece one zstd frame of `level` that says nothing
// of its size, each after a skippable frame, as a parallel compressor makes
// them; `frames` gets the compressed offsets where each piece's frames start.
inline Bytes zstd_pieces(const Bytes& plain, const std::vector<size_t>& cuts, int level,
                         std::vector<size_t>* frames = nullptr) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    Bytes out;
    size_t from = 0;
    for (size_t k = 0; k <= cuts.size(); ++k) {
        const size_t to = k < cuts.size() ? cuts[k] : plain.size();
        if (frames != nullptr) frames->push_back(out.size());
        out += Bytes("\x50\x2A\x4D\x18\x04\x00\x00\x00meta", 12);
        Bytes frame(ZSTD_compressBound(to - from), '\0');
        const size_t n = ZSTD_compress2(c, frame.data(), frame.size(), plain.data() + from, to - from);
        require(!ZSTD_isError(n), "ZSTD_compress2");
        out.append(frame.data(), n);
        from = to;
    }
    ZSTD_freeCCtx(c);
    return out;
}

// An xz stream of blocks of `block_bytes` plain bytes each, whose headers
// give their sizes, as `xz -T` writes them: what liblzma's threaded decoder
// decodes side by side.
inline Bytes xz_blocks(const Bytes& plain, uint64_t block_bytes) {
    lzma_mt options{};
    options.threads = 2;
    options.block_size = block_bytes;
    options.preset = 1;
    options.check = LZMA_CHECK_CRC64;
    lzma_stream s = LZMA_STREAM_INIT;
    require(lzma_stream_encoder_mt(&s, &options) == LZMA_OK, "lzma_stream_encoder_mt");
    Bytes out(lzma_stream_buffer_bound(plain.size()), '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(plain.data());
    s.avail_in = plain.size();
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = out.size();
    lzma_ret r = LZMA_OK;
    while (r == LZMA_OK) r = lzma_code(&s, LZMA_FINISH);
    require(r == LZMA_STREAM_END, "lzma_code");
    out.resize(out.size() - s.avail_out);
    lzma_end(&s);
    return out;
}

}  // namespace compressors
