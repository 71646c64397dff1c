#include "driver/utf8.h"

#include <cstring>

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const Utf8Step step = decode_utf8_step(bytes);
        if (!step.valid) return false;
        bytes.remove_prefix(step.length);
    }
    return true;
}

void append_lossy_utf8(std::string& out, std::string_view bytes) {
    // Valid stretches are appended whole, each ill-formed one as U+FFFD.
    size_t valid = 0;  // bytes of the valid stretch at the start of `bytes`
    while (valid < bytes.size()) {
        // ASCII, 8 bytes at a time, then a byte at a time.
        uint64_t word;
        if (valid + 8 <= bytes.size() && (std::memcpy(&word, bytes.data() + valid, 8), word & 0x8080808080808080ULL) == 0) {
            valid += 8;
            continue;
        }
        if (static_cast<unsigned char>(bytes[valid]) < 0x80) {
            ++valid;
            continue;
        }
        const Utf8Step step = decode_utf8_step(bytes.substr(valid));
        if (step.valid) {
            valid += step.length;
            continue;
        }
        out.append(bytes.substr(0, valid));
        out.append("\xEF\xBF\xBD");
        bytes.remove_prefix(valid + step.length);
        valid = 0;
    }
    out.append(bytes);
}
