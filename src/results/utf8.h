// UTF-8 decoding with U+FFFD substitution of maximal subparts, shared by the
// report (ordering and printing names) and the messages of the program and
// the Python module (showing names and rows safely).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

// One step of decoding at the start of `bytes` (not empty). A well-formed
// sequence gives its code point, its length and valid = true. Otherwise the
// step covers the maximal subpart, the longest prefix of a well-formed
// sequence that starts there (at least one byte), with valid = false and
// code_point U+FFFD.
struct Utf8Step {
    uint32_t code_point;
    size_t length;
    bool valid;
};
inline bool utf8_in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// The ranges are those of the Unicode Standard's table of well-formed UTF-8
// byte sequences: the second byte's range depends on the lead byte (which
// excludes overlong forms, surrogates and code points above U+10FFFF), every
// later byte is 80..BF.
// In line: report order decodes the non-ASCII characters of a name one at a
// time at each comparison (results/totals.cpp), and messages show text a
// character at a time; the report's text takes valid stretches whole
// (valid_utf8_prefix) and decodes only the ill-formed bytes.
inline Utf8Step decode_utf8_step(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    const unsigned char lead = s[0];
    if (lead < 0x80) return {lead, 1, true};

    size_t need;               // continuation bytes
    unsigned char lo = 0x80;   // range of the second byte
    unsigned char hi = 0xBF;
    uint32_t cp;
    if (utf8_in(lead, 0xC2, 0xDF)) {
        need = 1;
        cp = lead & 0x1Fu;
    } else if (utf8_in(lead, 0xE0, 0xEF)) {
        need = 2;
        cp = lead & 0x0Fu;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (utf8_in(lead, 0xF0, 0xF4)) {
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
        const bool ok = k == 1 ? utf8_in(b, lo, hi) : utf8_in(b, 0x80, 0xBF);
        if (!ok) break;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if (k <= need) return {REPLACEMENT_CHARACTER, k, false};
    return {cp, need + 1, true};
}


// The bytes at the start of `bytes` that are whole well-formed sequences;
// or, once they pass `enough` bytes, as many of them as were checked, at
// least `enough`.
size_t valid_utf8_prefix(std::string_view bytes, size_t enough = SIZE_MAX);

bool is_valid_utf8(std::string_view bytes);

// Appends the lossy decoding of `bytes` as UTF-8: valid sequences byte for
// byte, each maximal subpart of an ill-formed stretch as EF BF BD.
void append_lossy_utf8(std::string& out, std::string_view bytes);

// Whether a message shows a decoded step as it is: a valid sequence that is
// no control character (C0, DEL, C1) and no bidirectional override or
// isolate (U+202A to U+202E, U+2066 to U+2069). Those would let a file name
// or a row move the cursor, recolour the terminal or reorder the rest of the
// line; a message shows their bytes, and those of ill-formed stretches, as
// \xHH.
bool shown_as_is(const Utf8Step& step);

// Appends `text` as a message shows it: as it is where shown_as_is, every
// other byte as \xHH; but a byte for which `special` gives a text (not
// empty) is that text.
void append_shown(std::string& out, std::string_view text, std::string_view (*special)(unsigned char));

// A path for a message: as it is where shown_as_is, every other byte as
// \xHH, so that the message stays one line of plain text whatever the name
// holds.
std::string display_path(std::string_view path);

// `text` in double quotes for a message: as display_path shows it, with '"'
// and '\' escaped, and tab and carriage return as \t and \r.
std::string quote_text(std::string_view text);
