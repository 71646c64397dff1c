#include "input/input_start.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/row_parser.h"

size_t byte_order_mark_length(const unsigned char* bytes, size_t n) {
    return n >= BYTE_ORDER_MARK.size() && std::memcmp(bytes, BYTE_ORDER_MARK.data(), BYTE_ORDER_MARK.size()) == 0
               ? BYTE_ORDER_MARK.size()
               : 0;
}

namespace {

// Whether the `n` bytes decode as `format`'s data without an error (and,
// when they are the whole input, end after a whole member). Their plain
// bytes go nowhere; once sixteen times DECODED_START_BYTES of them have come
// out without an error, the data is taken for sound without decoding more.
bool decodes(Compression format, const unsigned char* bytes, size_t n, bool whole) {
    Decoder decoder(format);
    std::vector<unsigned char> out(DECODED_START_BYTES);
    size_t produced = 0;
    for (size_t at = 0; at < n && produced <= 16 * DECODED_START_BYTES;) {
        const DecodeStep step = decoder.decode(bytes + at, n - at, out.data(), out.size());
        if (step.error) return false;
        at += step.consumed;
        produced += step.produced;
        if (step.consumed == 0 && step.produced < out.size()) break;
    }
    return !whole || produced > 16 * DECODED_START_BYTES || !decoder.finish();
}

}  // namespace

std::optional<Compression> input_compression(const unsigned char* bytes, size_t n, bool ended) {
    const Compression format = detect_compression(bytes, n);
    if (format == Compression::none) {
        // Fewer bytes than the longest magic may be the start of one.
        if (n < COMPRESSION_MAGIC_BYTES && !ended) return std::nullopt;
        return Compression::none;
    }
    const void* newline = std::memchr(bytes, '\n', n);
    if (newline == nullptr && !ended && n <= MAX_ROW_BYTES) return std::nullopt;
    if (newline == nullptr && n > MAX_ROW_BYTES) return format;  // a row too long
    const uint64_t end = newline == nullptr ? n : static_cast<const unsigned char*>(newline) - bytes + 1;
    if (parse_row(bytes, 0, end).fault != RowFault::none) return format;
    if (n < DECODED_START_BYTES && !ended) return std::nullopt;
    return decodes(format, bytes, std::min(n, DECODED_START_BYTES), ended && n <= DECODED_START_BYTES)
               ? format
               : Compression::none;
}
