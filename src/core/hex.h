// Bytes as messages write them in hexadecimal: the fault of a row names its
// byte (engine/row_parser.cpp), and a path or name shows the bytes it does
// not show as they are (results/utf8.cpp), in one form.
#pragma once

#include <string>

// Appends the two upper-case hexadecimal digits of `b`: 0x2C gives "2C".
inline void append_hex_byte(std::string& out, unsigned char b) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
}

// Appends `b` as the escape \xHH, which bash, zsh and ksh read in $'...' as
// that byte.
inline void append_escaped_byte(std::string& out, unsigned char b) {
    out += "\\x";
    append_hex_byte(out, b);
}
