#include "driver/utf8.h"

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
