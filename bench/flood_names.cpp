// Writes rows whose names collide in the station table's hash as it was
// before the hash took a key: 32-byte printable names with one first 16
// bytes (so one first slot) and, solved by search, one walk step in a table
// of up to 2^18 slots. Every row of such a file walked past the names before
// it on the shared walk, so its time grew with names times rows; a keyed
// hash reads it at the speed of any other file of its size. For measuring
// the two, never for tests (which solve against their own key).
//   veltrano-flood-names [NAMES [ROWS_PER_NAME]] > FILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The unkeyed walk step: every 8-byte group, then the zero-padded rest
// (none for 32 bytes), through a multiply-shift mix, seeded by the length.
uint64_t mix(uint64_t h) {
    h *= 0xBF58476D1CE4E5B9ULL;
    return h ^ (h >> 31);
}

uint64_t load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The step's bits that a table of 2^18 slots uses, but its lowest (always
// set): 17 bits.
constexpr uint64_t STEP_BITS_MASK = (uint64_t{1} << 17) - 1;

}  // namespace

int main(int argc, char** argv) {
    const long names = argc > 1 ? std::atol(argv[1]) : 20000;
    const long rows_per_name = argc > 2 ? std::atol(argv[2]) : 26;
    const std::string prefix = "family-of-names-";  // 16 bytes: one fold, one first slot
    std::mt19937_64 rng(1);
    const auto printable = [&] {
        char c;
        do c = static_cast<char>(0x21 + rng() % 94); while (c == ';');
        return c;
    };
    const uint64_t h2 = mix(mix(mix(32 ^ 0x9E3779B97F4A7C15ULL) ^ load64(prefix.data())) ^ load64(prefix.data() + 8));
    std::vector<std::string> found;
    uint64_t target = 0;
    char g2[8], g3[8];
    while (static_cast<long>(found.size()) < names) {
        for (char& c : g2) c = printable();
        const uint64_t h3 = mix(h2 ^ load64(g2));
        for (int tries = 0; tries < (1 << 20); ++tries) {
            for (char& c : g3) c = printable();
            const uint64_t h = mix(mix(h3 ^ load64(g3)));
            const uint64_t bits = (h >> 33) & STEP_BITS_MASK;
            if (found.empty()) target = bits;
            if (bits != target) continue;
            found.push_back(prefix + std::string(g2, 8) + std::string(g3, 8));
            break;
        }
    }
    std::string out;
    for (long r = 0; r < rows_per_name; ++r) {
        for (long n = 0; n < names; ++n) {
            out += found[static_cast<size_t>(n)];
            out += ';';
            const unsigned tenths = static_cast<unsigned>(rng() % 1000);
            out += std::to_string(tenths / 10) + '.' + std::to_string(tenths % 10);
            out += '\n';
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
    }
    return 0;
}
