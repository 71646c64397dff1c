#include "input/input_start.h"

#include <cstring>

size_t byte_order_mark_length(const unsigned char* bytes, size_t n) {
    return n >= BYTE_ORDER_MARK.size() && std::memcmp(bytes, BYTE_ORDER_MARK.data(), BYTE_ORDER_MARK.size()) == 0
               ? BYTE_ORDER_MARK.size()
               : 0;
}

std::string_view compressed_format(const unsigned char* bytes, size_t n) {
    struct Magic {
        std::string_view format;
        std::string_view bytes;
    };
    static constexpr Magic MAGICS[] = {
        {"gzip", std::string_view("\x1F\x8B\x08", 3)},  // ID1, ID2, CM = deflate (RFC 1952)
        {"zstd", std::string_view("\x28\xB5\x2F\xFD", 4)},  // frame magic 0xFD2FB528, little-endian (RFC 8878)
        {"xz", std::string_view("\xFD" "7zXZ\x00", 6)},      // stream header magic
        // "BZh", the block size '1' to '9', then the first block's magic,
        // the digits of pi 0x314159265359; an end-of-stream marker,
        // 0x177245385090 (the square root of pi), stands there in an empty
        // stream.
        {"bzip2", std::string_view("BZh", 3)},
    };
    for (const Magic& m : MAGICS) {
        if (n < m.bytes.size() || std::memcmp(bytes, m.bytes.data(), m.bytes.size()) != 0) continue;
        if (m.format != "bzip2") return m.format;
        static constexpr unsigned char BLOCK[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
        static constexpr unsigned char END[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
        if (n >= 10 && bytes[3] >= '1' && bytes[3] <= '9' &&
            (std::memcmp(bytes + 4, BLOCK, 6) == 0 || std::memcmp(bytes + 4, END, 6) == 0)) {
            return m.format;
        }
    }
    return {};
}
