#include "results/utf8.h"

#include <cstring>

#include "core/hex.h"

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

bool shown_as_is(const Utf8Step& step) {
    const uint32_t c = step.code_point;
    return step.valid && c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && !(c >= 0x202A && c <= 0x202E) &&
           !(c >= 0x2066 && c <= 0x2069);
}

void append_shown(std::string& out, std::string_view text, std::string_view (*special)(unsigned char)) {
    while (!text.empty()) {
        const Utf8Step step = decode_utf8_step(text);
        const bool as_is = shown_as_is(step);
        for (size_t k = 0; k < step.length; ++k) {
            const auto b = static_cast<unsigned char>(text[k]);
            if (const std::string_view own = special(b); !own.empty()) {
                out += own;
            } else if (as_is) {
                out += static_cast<char>(b);
            } else {
                append_escaped_byte(out, b);
            }
        }
        text.remove_prefix(step.length);
    }
}

std::string display_path(std::string_view path) {
    std::string out;
    append_shown(out, path, [](unsigned char) { return std::string_view(); });
    return out;
}

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    append_shown(out, text, [](unsigned char b) -> std::string_view {
        switch (b) {
            case '"': return "\\\"";
            case '\\': return "\\\\";
            case '\t': return "\\t";
            case '\r': return "\\r";
            default: return {};
        }
    });
    out += '"';
    return out;
}
