// What the first bytes of an input say about it, before any row is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The UTF-8 byte-order mark, EF BB BF: some editors put it at the start of
// a text file. It is not part of the first row's name.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Bytes to skip at the start of an input: the byte-order mark's 3, or 0.
size_t byte_order_mark_length(const unsigned char* bytes, size_t n);

// The compressed format whose magic bytes start the input ("gzip", "zstd",
// "xz", "bzip2"), or empty: detect_compression's (input/decompress.h).
std::string_view compressed_format(const unsigned char* bytes, size_t n);

// How many bytes compressed_format looks at.
constexpr size_t INPUT_START_BYTES = 16;
