/*
 * Builds a whole report in one string, which the caller then writes. Both formats walk the map in
 * its own order, put each name through their own escaping and share append_values, so a change of
 * value order there must also reach the CSV header. Names become valid UTF-8 before escaping, so
 * only ASCII characters need special care.
 */
#include "results/report_formats.h"

#include "results/tenths.h"
#include "results/utf8.h"

namespace {

// The values of a station after its name, in the order of both formats:
// min, mean, max, count, sum, each after a comma (CSV) or its key (JSON).
void append_values(std::string& out, const Totals& totals, bool json) {
    const ReportValues values = report_values(totals);
    out += json ? ", \"min\": " : ",";
    append_tenths(out, values.min);
    out += json ? ", \"mean\": " : ",";
    append_tenths(out, values.mean);
    out += json ? ", \"max\": " : ",";
    append_tenths(out, values.max);
    out += json ? ", \"count\": " : ",";
    out += std::to_string(totals.count);
    out += json ? ", \"sum\": " : ",";
    // A 64-bit sum can pass 2^52 tenths, where append_tenths goes through a double and may lose
    // digits.
    append_exact_tenths(out, totals.sum);
}

void append_json_string(std::string& out, std::string_view name) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    append_lossy_utf8(text, name);
    out += '"';
    for (const char c : text) {
        // Unsigned, or bytes from 0x80 up would be negative where char is signed and pass the b <
        // 0x20 test.
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out += hex[b >> 4];
                    out += hex[b & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void append_csv_field(std::string& out, std::string_view name) {
    std::string text;
    append_lossy_utf8(text, name);
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        // Doubles a quote inside the field: a"b is written "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

std::string format_json(const TotalsMap& totals) {
    std::string out = "[";
    bool first = true;
    for (const auto& [name, station] : totals) {
        out += first ? "\n  {\"station\": " : ",\n  {\"station\": ";
        first = false;
        append_json_string(out, name);
        append_values(out, station, true);
        out += '}';
    }
    // With no stations, first is still true and the text is "[]" and a newline.
    out += first ? "]\n" : "\n]\n";
    return out;
}

std::string format_csv(const TotalsMap& totals) {
    std::string out = "station,min,mean,max,count,sum\r\n";
    for (const auto& [name, station] : totals) {
        append_csv_field(out, name);
        append_values(out, station, false);
        out += "\r\n";
    }
    return out;
}
