#include "input/input_start.h"

#include <cstring>

#include "input/decompress.h"

size_t byte_order_mark_length(const unsigned char* bytes, size_t n) {
    return n >= BYTE_ORDER_MARK.size() && std::memcmp(bytes, BYTE_ORDER_MARK.data(), BYTE_ORDER_MARK.size()) == 0
               ? BYTE_ORDER_MARK.size()
               : 0;
}

std::string_view compressed_format(const unsigned char* bytes, size_t n) {
    return compression_name(detect_compression(bytes, n));
}
