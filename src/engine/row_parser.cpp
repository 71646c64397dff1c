/*
 * Reads rows byte by byte, stops at the first thing wrong and puts it into words. parse_row
 * settles a row's length, then its name, then its temperature from left to right; find_first_fault
 * steps from row to row by the `next` it returns. The byte at fault travels in the result, so that
 * fault_reason can name it without the input.
 */
#include "engine/row_parser.h"

#include <cstring>

#include "core/hex.h"

namespace {

bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }

// Whether the line ends at q: a newline, a carriage return and a newline, a
// carriage return at the end of the input, or the end itself. Sets `next`.
bool line_ends_at(const unsigned char* bytes, uint64_t q, uint64_t end, uint64_t& next) {
    // First, since bytes[end] must not be read.
    if (q == end) {
        next = end;
        return true;
    }
    if (bytes[q] == '\n') {
        next = q + 1;
        return true;
    }
    // A carriage return followed by anything but a newline is no line end.
    if (bytes[q] == '\r' && (q + 1 == end || bytes[q + 1] == '\n')) {
        next = q + 1 == end ? end : q + 2;
        return true;
    }
    return false;
}

// Past the newline that ends the line holding q, or the end.
uint64_t after_line(const unsigned char* bytes, uint64_t q, uint64_t end) {
    // A newline at q itself counts, so a fault found right at the line's end does not skip the
    // following row.
    const void* newline = q < end ? std::memchr(bytes + q, '\n', end - q) : nullptr;
    return newline != nullptr ? static_cast<uint64_t>(static_cast<const unsigned char*>(newline) - bytes) + 1 : end;
}

}  // namespace

namespace {

// A byte for a message: "a space", "a tab", "',' (0x2C)", or '\xHH' outside
// printable ASCII.
std::string byte_name(uint8_t b) {
    if (b == ' ') return "a space";
    if (b == '\t') return "a tab";
    std::string name = "'";
    if (b > ' ' && b < 0x7F) {
        name += static_cast<char>(b);
        name += "' (0x";
        append_hex_byte(name, b);
        return name + ")";
    }
    append_escaped_byte(name, b);
    return name + "'";
}

}  // namespace

std::string fault_reason(RowFault fault, uint8_t byte) {
    switch (fault) {
        case RowFault::none: return "";
        case RowFault::empty_line: return "empty line";
        case RowFault::no_separator: return "no ';' before the line end";
        case RowFault::no_temperature: return "no temperature after ';'";
        case RowFault::plus_sign: return "a '+' before the temperature";
        case RowFault::no_integer_digit: return "no digit before the temperature's point";
        case RowFault::too_many_digits: return "more than two digits before the point; temperatures run from -99.9 to 99.9";
        case RowFault::no_point: return "no '.' in the temperature";
        case RowFault::no_fraction: return "no digit after the temperature's point";
        case RowFault::long_fraction: return "more than one digit after the temperature's point";
        case RowFault::lone_carriage_return: return "a carriage return without a newline after it";
        case RowFault::stray_byte: return byte_name(byte) + " has no place in a temperature";
        case RowFault::after_temperature: return byte_name(byte) + " after the temperature";
        case RowFault::too_long:
            // The message spells the bound out, so the build stops if the constant changes without
            // it.
            static_assert(MAX_ROW_BYTES == 2097152);
            return "more than 2097152 bytes before its newline";
    }
    return "";
}

std::string_view fault_hint(RowFault fault) {
    switch (fault) {
        case RowFault::lone_carriage_return:
            return "if the file's lines end with a carriage return alone, convert its line ends to newlines "
                   "(e.g. tr '\\r' '\\n')";
        case RowFault::plus_sign: return "write positive temperatures without a sign, e.g. 5.0";
        case RowFault::no_integer_digit: return "write a digit before the point, e.g. 0.5";
        case RowFault::too_long:
            return "is it a file of rows? each row ends with a newline, and a station name is some tens of bytes";
        case RowFault::no_point:
        case RowFault::no_fraction:
        case RowFault::long_fraction: return "write temperatures with exactly one digit after the point, e.g. 5.0";
        default: return "";
    }
}

// For example, "ab;-3.4" with a carriage return and a newline, at pos 0, gives name_len 2, tenths
// -34 and next 9.
ParsedRow parse_row(const unsigned char* bytes, uint64_t pos, uint64_t end) {
    // The length first: whatever else is wrong with a row that has no newline
    // within the bound, it is too long.
    if (end - pos > MAX_ROW_BYTES && std::memchr(bytes + pos, '\n', MAX_ROW_BYTES + 1) == nullptr) {
        // The search above spans one byte more than the bound, because a row of exactly
        // MAX_ROW_BYTES has its newline at that offset.
        return {RowFault::too_long, 0, 0, after_line(bytes, pos + MAX_ROW_BYTES, end)};
    }
    uint64_t q = pos;
    while (q < end && bytes[q] != ';' && bytes[q] != '\n') ++q;
    if (q == end || bytes[q] == '\n') {
        // Only a newline as the very first byte makes the line empty. A lone carriage return
        // before it counts as a name byte, so that line lacks its separator.
        const RowFault fault = q == pos && q < end ? RowFault::empty_line : RowFault::no_separator;
        return {fault, q - pos, 0, q < end ? q + 1 : end};
    }
    const uint64_t name_len = q - pos;
    // No newline lies between the row's start and `at`, so the search from `at` finds this row's
    // own end.
    const auto fail = [&](RowFault fault, uint64_t at) {
        return ParsedRow{fault, name_len, 0, after_line(bytes, at, end), at < end ? bytes[at] : uint8_t{0}};
    };

    ++q;  // past ';'
    uint64_t next;
    // Past this test q < end holds, so the sign can be read without another check.
    if (line_ends_at(bytes, q, end, next)) return fail(RowFault::no_temperature, q);
    const bool negative = bytes[q] == '-';
    if (bytes[q] == '+') return fail(RowFault::plus_sign, q);
    if (negative) ++q;
    int32_t value = 0;
    uint64_t digits = 0;
    for (; q < end && is_digit(bytes[q]); ++q, ++digits) {
        // A third digit ends the row here, which keeps the value within 99, and within 999 once
        // the fraction joins it.
        if (digits == 2) return fail(RowFault::too_many_digits, q);
        value = value * 10 + (bytes[q] - '0');
    }
    if (digits == 0) {
        if (q < end && bytes[q] == '.') return fail(RowFault::no_integer_digit, q);
        // A sign with nothing after it, as in "ab;-", counts as no temperature; "ab;-x" has a
        // stray byte.
        return fail(line_ends_at(bytes, q, end, next) ? RowFault::no_temperature : RowFault::stray_byte, q);
    }
    if (q == end || bytes[q] != '.') {
        // line_ends_at is true at the end of the input, so bytes[q] is not read there.
        return fail(line_ends_at(bytes, q, end, next) || bytes[q] == '\r' ? RowFault::no_point : RowFault::stray_byte,
                    q);
    }
    ++q;  // past '.'
    if (q == end || !is_digit(bytes[q])) {
        return fail(line_ends_at(bytes, q, end, next) ? RowFault::no_fraction : RowFault::stray_byte, q);
    }
    // The point is dropped: 12 and then 3 make 123 tenths.
    value = value * 10 + (bytes[q] - '0');
    ++q;
    // When this is no line end, q < end holds, so the lines below may read bytes[q].
    if (!line_ends_at(bytes, q, end, next)) {
        if (is_digit(bytes[q])) return fail(RowFault::long_fraction, q);
        if (bytes[q] == '\r') return fail(RowFault::lone_carriage_return, q);
        return fail(RowFault::after_temperature, q);
    }
    return {RowFault::none, name_len, negative ? -value : value, next};
}

FirstFault find_first_fault(const unsigned char* bytes, uint64_t pos, uint64_t end) {
    uint64_t rows = 0;
    // parse_row needs pos < end, and its next lies past pos, so the loop ends.
    while (pos < end) {
        const ParsedRow row = parse_row(bytes, pos, end);
        // The offset is that of the row's start, not of the byte at fault.
        if (row.fault != RowFault::none) return {row.fault, pos, rows, row.byte};
        pos = row.next;
        ++rows;
    }
    return {};
}
