// UTF-8 decoding with U+FFFD substitution of maximal subparts, shared by the
// report (ordering and printing names) and the command line (checking and
// quoting arguments).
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
Utf8Step decode_utf8_step(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Appends the lossy decoding of `bytes` as UTF-8: valid sequences byte for
// byte, each maximal subpart of an ill-formed stretch as EF BF BD.
void append_lossy_utf8(std::string& out, std::string_view bytes);
