#include "platform/processors.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

unsigned affinity_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The processors' worth of time that the cgroup v2 quotas on the way from
// this process's cgroup to the root allow, the smallest of them; 0 when none
// is set (or there is no cgroup v2 hierarchy to read).
unsigned quota_processors() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    std::string path;
    while (std::getline(cgroups, line)) {
        if (line.rfind("0::", 0) == 0) path = line.substr(3);
    }
    if (path.empty() || path[0] != '/') return 0;
    unsigned fewest = 0;
    for (;;) {
        std::ifstream max("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max");
        std::string quota;
        unsigned long long period = 0;
        // "max 100000" sets no limit; "150000 100000" one and a half processors.
        char* rest = nullptr;
        const unsigned long long q = max >> quota >> period ? std::strtoull(quota.c_str(), &rest, 10) : 0;
        if (q > 0 && rest != nullptr && *rest == '\0' && period > 0) {
            const auto n = static_cast<unsigned>(std::max<unsigned long long>(1, (q + period - 1) / period));
            fewest = fewest == 0 ? n : std::min(fewest, n);
        }
        if (path == "/") break;
        const size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return fewest;
}

}  // namespace

unsigned available_processors() {
    const unsigned affinity = affinity_processors();
    const unsigned quota = quota_processors();
    return quota == 0 ? affinity : std::min(affinity, quota);
}
