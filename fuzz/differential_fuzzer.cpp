// The fast path against the byte-at-a-time path on well-formed inputs. A fixed
// transform turns the fuzz bytes into rows of the input format; the totals of
// the fast path (1 to 3 workers, every way of reading, every scanner that the
// processor runs) must equal those of the byte-at-a-time parser run over the
// whole input, which ends at an inaccessible page.
#include <cstdint>
#include <string>
#include <vector>

#include "results/report.h"
#include "fuzz_support.h"
#include "support.h"

namespace {

// Reads the fuzz bytes in order; past their end it yields zeros.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    size_t left() const { return done() ? 0 : size_ - pos_; }
    uint8_t next() { return done() ? 0 : data_[pos_++]; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// The transform. Byte 0: bit 0 set drops the last row's newline, bit 1 set
// ends rows with a carriage return and a newline. Then one row
// per step, led by a control byte c:
//   - c >= 0xC0 with earlier names: the name of row (c - 0xC0) modulo their
//     number again, so that later rows find stations already in the table;
//   - otherwise a new name of c modulo 48 bytes (0 to 47: both name words,
//     the long-name search, several folded words), taken from the next bytes
//     with ';' and newline turned into other bytes;
// then two bytes give the temperature, -99.9 to 99.9, in its row form.
std::string rows_from(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    const uint8_t first = in.next();
    const bool drop_last_newline = (first & 1) != 0;
    const char* const line_end = (first & 2) != 0 ? "\r\n" : "\n";
    std::vector<std::string> names;
    std::string rows;
    while (!in.done()) {
        const uint8_t c = in.next();
        std::string name;
        if (c >= 0xC0 && !names.empty()) {
            name = names[(c - 0xC0u) % names.size()];
        } else {
            const size_t len = std::min<size_t>(c % 48, in.left());
            for (size_t k = 0; k < len; ++k) {
                uint8_t b = in.next();
                if (b == ';' || b == '\n') b ^= 0x40;
                name += static_cast<char>(b);
            }
            names.push_back(name);
        }
        const unsigned hi = in.next();
        const unsigned lo = in.next();
        const int tenths = static_cast<int>((hi << 8 | lo) % 1999) - 999;
        rows += name + ";" + temperature_text(tenths) + line_end;
    }
    if (drop_last_newline && !rows.empty()) rows.pop_back();
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string rows = rows_from(data, size);
    const GuardedInput guarded(rows);
    const Reading expected = byte_at_a_time(guarded.input());
    check(expected.fault == RowFault::none, "the transform makes well-formed rows");
    check_report_form(report_text(expected.totals));
    const unsigned workers = fuzz_worker_count(size);
    for_each_scan_kernel([&](const char*) {
        for (Way mode : READ_MODES) {
            check(same_outcome(aggregate_bytes(rows, workers, mode), expected),
                  "the fast path's totals equal the byte-at-a-time path's, with every scanner");
        }
    });
    return 0;
}
