// The choice of scanner: the widest instruction set that the processor runs,
// among those the build carries (see ScanKernel).
#include <atomic>
#include <cstring>
#include <iterator>

#include "engine/chunk_scanner.h"

#if defined(VELTRANO_DISPATCH)
#include <cpuid.h>

// The scanners compiled for wider instruction sets than the build's own, in
// their own namespaces (core/target.h).
#define VELTRANO_DECLARE_KERNEL(ns)                                                                 \
    namespace ns {                                                                                  \
    ScannedRows scan_chunk_rows(StationTable* table, Forwarding forward, uint64_t table_limit,          \
                                const unsigned char* base, uint64_t s, uint64_t e);                   \
    }
VELTRANO_DECLARE_KERNEL(isa_v4)
VELTRANO_DECLARE_KERNEL(isa_v3)
VELTRANO_DECLARE_KERNEL(isa_v3_no_pext)
#undef VELTRANO_DECLARE_KERNEL
#endif

namespace {

bool always() { return true; }

#if defined(VELTRANO_DISPATCH)
// Register c of CPUID leaf `leaf`; 0 where the leaf does not exist.
unsigned cpuid_ecx(unsigned leaf) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(leaf, &a, &b, &c, &d) != 0 ? c : 0;
}

// Everything x86-64-v3 has: AVX2, BMI1 and BMI2, FMA (each with the operating
// system's support for the vector state, which the compiler's checks
// include), and MOVBE, F16C and LZCNT, which it cannot name.
bool has_x86_64_v3() {
    __builtin_cpu_init();
    const unsigned leaf1 = cpuid_ecx(1);
    const bool movbe = (leaf1 >> 22) & 1, f16c = (leaf1 >> 29) & 1;
    const bool lzcnt = (cpuid_ecx(0x80000001) >> 5) & 1;
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("fma") && movbe && f16c && lzcnt;
}

// Whether the parallel bit extract is fast: it is microcoded (hundreds of
// cycles) on AMD's processors before family 19h (Zen 3), and on the Hygon
// ones built on them.
bool has_fast_pext() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d) == 0) return false;
    char vendor[12];
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    const bool amd = std::memcmp(vendor, "AuthenticAMD", 12) == 0 || std::memcmp(vendor, "HygonGenuine", 12) == 0;
    if (!amd) return true;
    __get_cpuid(1, &a, &b, &c, &d);
    const unsigned base_family = (a >> 8) & 0xF;
    const unsigned family = base_family == 0xF ? base_family + ((a >> 20) & 0xFF) : base_family;
    return family >= 0x19;
}

bool supports_v3() { return has_x86_64_v3() && has_fast_pext(); }

// x86-64-v4: x86-64-v3 and AVX-512 F, BW, CD, DQ and VL.
bool supports_v4() {
    return supports_v3() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl");
}

constexpr ScanKernel KERNELS[] = {
    {"x86-64-v4", supports_v4, isa_v4::scan_chunk_rows},
    {"x86-64-v3", supports_v3, isa_v3::scan_chunk_rows},
    {"x86-64-v3-no-pext", has_x86_64_v3, isa_v3_no_pext::scan_chunk_rows},
    {"x86-64", always, isa_build::scan_chunk_rows},
};
#else
constexpr ScanKernel KERNELS[] = {
    {"build", always, isa_build::scan_chunk_rows},
};
#endif

const ScanKernel* widest_supported() {
    for (const ScanKernel& k : KERNELS) {
        if (k.supported()) return &k;
    }
    return &KERNELS[std::size(KERNELS) - 1];
}

std::atomic<const ScanKernel*>& current() {
    static std::atomic<const ScanKernel*> kernel{widest_supported()};
    return kernel;
}

}  // namespace

const ScanKernel* scan_kernels(size_t& count) {
    count = std::size(KERNELS);
    return KERNELS;
}

const ScanKernel& current_scan_kernel() { return *current().load(std::memory_order_relaxed); }

bool use_scan_kernel(const char* name) {
    for (const ScanKernel& k : KERNELS) {
        if (std::strcmp(k.name, name) == 0 && k.supported()) {
            current().store(&k);
            return true;
        }
    }
    return false;
}

ScannedRows scan_rows(StationTable& table, const unsigned char* base, uint64_t s, uint64_t e) {
    return current_scan_kernel().scan(&table, Forwarding{nullptr, &table.key}, UINT64_MAX, base, s, e);
}

ScannedRows scan_worker_rows(StationTable* table, Forwarding forward, uint64_t table_limit, const unsigned char* base,
                             uint64_t s, uint64_t e) {
    return current_scan_kernel().scan(table, forward, table_limit, base, s, e);
}
