#include "driver/utf8.h"

namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

// The ranges are those of the Unicode Standard's table of well-formed UTF-8
// byte sequences: the second byte's range depends on the lead byte (which
// excludes overlong forms, surrogates and code points above U+10FFFF), every
// later byte is 80..BF.
Utf8Step decode_utf8_step(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    const unsigned char lead = s[0];
    if (lead < 0x80) return {lead, 1, true};

    size_t need;               // continuation bytes
    unsigned char lo = 0x80;   // range of the second byte
    unsigned char hi = 0xBF;
    uint32_t cp;
    if (in(lead, 0xC2, 0xDF)) {
        need = 1;
        cp = lead & 0x1Fu;
    } else if (in(lead, 0xE0, 0xEF)) {
        need = 2;
        cp = lead & 0x0Fu;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (in(lead, 0xF0, 0xF4)) {
        need = 3;
        cp = lead & 0x07u;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return {REPLACEMENT_CHARACTER, 1, false};  // 80..C1, F5..FF never start a sequence
    }
    size_t k = 1;
    for (; k <= need; ++k) {
        if (k >= n) break;
        const unsigned char b = s[k];
        const bool ok = k == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
        if (!ok) break;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if (k <= need) return {REPLACEMENT_CHARACTER, k, false};
    return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const Utf8Step step = decode_utf8_step(bytes);
        if (!step.valid) return false;
        bytes.remove_prefix(step.length);
    }
    return true;
}

void append_lossy_utf8(std::string& out, std::string_view bytes) {
    while (!bytes.empty()) {
        const Utf8Step step = decode_utf8_step(bytes);
        if (step.valid) {
            out.append(bytes.substr(0, step.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        bytes.remove_prefix(step.length);
    }
}
