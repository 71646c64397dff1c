#include "driver/utf8.h"

#include <cstring>

size_t valid_utf8_prefix(std::string_view bytes) {
    // The ranges of decode_utf8_step, in line: the names of a report are
    // mostly valid, and checked a byte or a word at a time.
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    const auto continuation = [s](size_t k) { return (s[k] & 0xC0) == 0x80; };
    size_t i = 0;
    while (i < n) {
        uint64_t word;
        if (i + 8 <= n && (std::memcpy(&word, s + i, 8), word & 0x8080808080808080ULL) == 0) {
            i += 8;  // ASCII
            continue;
        }
        const unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
        } else if (utf8_in(b, 0xC2, 0xDF)) {
            if (i + 1 >= n || !continuation(i + 1)) break;
            i += 2;
        } else if (utf8_in(b, 0xE0, 0xEF)) {
            if (i + 2 >= n || !utf8_in(s[i + 1], b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) ||
                !continuation(i + 2)) {
                break;
            }
            i += 3;
        } else if (utf8_in(b, 0xF0, 0xF4)) {
            if (i + 3 >= n || !utf8_in(s[i + 1], b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) ||
                !continuation(i + 2) || !continuation(i + 3)) {
                break;
            }
            i += 4;
        } else {
            break;
        }
    }
    return i;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

void append_lossy_utf8(std::string& out, std::string_view bytes) {
    // Valid stretches are appended whole, each ill-formed one as U+FFFD.
    for (;;) {
        const size_t valid = valid_utf8_prefix(bytes);
        out.append(bytes.substr(0, valid));
        if (valid == bytes.size()) return;
        out.append("\xEF\xBF\xBD");
        bytes.remove_prefix(valid + decode_utf8_step(bytes.substr(valid)).length);
    }
}
