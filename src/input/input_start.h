// What the first bytes of an input say about it, before any row is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "input/decompress.h"

// The UTF-8 byte-order mark, EF BB BF: some editors put it at the start of
// a text file. It is not part of the first row's name.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Bytes to skip at the start of an input: the byte-order mark's 3, or 0.
size_t byte_order_mark_length(const unsigned char* bytes, size_t n);

// How many bytes are looked at first: more than any magic.
constexpr size_t INPUT_START_BYTES = 16;

// Compressed bytes that a first line which is a well-formed row must decode
// without an error for the input to count as compressed: 64 KiB, in which
// text that starts with a magic fails (or ends) long before.
constexpr size_t DECODED_START_BYTES = size_t{64} << 10;

// The one rule that says whether an input is compressed: it starts with a
// format's magic (detect_compression), and its first line is not a
// well-formed row or its first bytes decode as that format's data. A magic
// is printable text for bzip2 ("BZh91AY&SY") and may start a name for every
// format, so a first line that is a row is text unless the data decodes;
// and compressed data may hold its plain bytes as they are (a small file's
// stored zstd block, say), a first line that is a row among them.
//
// `bytes` are the input's first `n` bytes, `ended` whether the input ends
// there. Empty when they do not decide: they start with a magic and hold
// neither a newline nor more bytes than a row may have before it, or a
// first line that is a row and fewer than DECODED_START_BYTES bytes; and
// the input goes on: the caller then reads more.
std::optional<Compression> input_compression(const unsigned char* bytes, size_t n, bool ended);
