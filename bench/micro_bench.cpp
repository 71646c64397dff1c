// Micro-benchmarks of the engine's hot parts and of the report, on data made
// in memory from the generator's station sets.
//
//   build/bench/veltrano-micro-bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "results/report.h"
#include <sys/mman.h>
#include <unistd.h>

#include "run/aggregate.h"
#include "engine/chunk_scanner.h"
#include "engine/station_table.h"
#include "engine/field_table.h"
#include "programs/veltrano-gen/stations.h"

namespace {

void append_temperature(std::string& out, int t) {
    const int m = t < 0 ? -t : t;
    if (t < 0) out += '-';
    out += std::to_string(m / 10);
    out += '.';
    out += static_cast<char>('0' + m % 10);
}

// Rows over `stations`, uniformly chosen, until `bytes` bytes; temperatures
// scattered about each station's mean.
std::string make_rows(const std::vector<Station>& stations, size_t bytes) {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> noise(0.0, 100.0);  // tenths
    std::string out;
    out.reserve(bytes + 128);
    while (out.size() < bytes) {
        const Station& s = stations[rng() % stations.size()];
        const int t = std::clamp(static_cast<int>(s.mean_tenths + noise(rng)), -999, 999);
        out += s.name;
        out += ';';
        append_temperature(out, t);
        out += '\n';
    }
    return out;
}

std::vector<Station> stations_where(bool long_names) {
    std::vector<Station> out;
    for (const Station& s : station_set(10000)) {
        if ((s.name.size() >= 16) == long_names) out.push_back(s);
    }
    return out;
}

// A chunk as the fast path sees it: the under-read allowance that a chunk
// buffer keeps before its data, rows ending with a newline, then the
// over-read allowance after it.
struct Input {
    std::string bytes;
    uint64_t first_row;
    uint64_t last_newline;
    const unsigned char* base() const { return reinterpret_cast<const unsigned char*>(bytes.data()); }
};

Input make_input(const std::string& rows) {
    std::string bytes = std::string(SCAN_UNDERREAD_BYTES, '\n') + rows;
    const uint64_t last_newline = bytes.size() - 1;
    bytes.append(SCAN_OVERREAD_BYTES, 'x');
    return {std::move(bytes), SCAN_UNDERREAD_BYTES, last_newline};
}

void BM_ReadField(benchmark::State& state) {
    std::mt19937_64 rng(1);
    std::string fields(8, 'x');
    std::vector<uint64_t> line_ends;
    for (int i = 0; i < 4096; ++i) {
        fields += ';';
        append_temperature(fields, static_cast<int>(rng() % 1999) - 999);
        line_ends.push_back(fields.size());
        fields += '\n';
    }
    const auto* base = reinterpret_cast<const unsigned char*>(fields.data());
    for (auto _ : state) {
        int64_t sum = 0;
        for (uint64_t line_end : line_ends) sum += read_field<false>(base + line_end).value;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * line_ends.size()));
}
BENCHMARK(BM_ReadField);

// 1 MiB of rows into a table that already knows their stations, whose
// names are, arg 0: of up to 15 bytes, which the name step settles in line;
// 1: of 16 bytes or more, which it settles from their first 16 bytes and
// their length. The difference is the cost of the longer names' step.
void BM_ScanNames(benchmark::State& state) {
    const Input input = make_input(make_rows(stations_where(state.range(0) == 1), 1 << 20));
    StationTable table = create_table(fixed_name_key(0));
    uint64_t rows = 0;
    for (auto _ : state) {
        rows += scan_rows(table, input.base(), input.first_row, input.last_newline).rows;
    }
    benchmark::DoNotOptimize(rows);
    release_table(table);
    state.SetItemsProcessed(static_cast<int64_t>(rows));
}
BENCHMARK(BM_ScanNames)->Arg(0)->Arg(1)->ArgNames({"long"});

// One 2 MiB chunk into a table that already knows its stations; arg: the
// number of stations (the built-in list, or 10,000 with synthetic names).
void BM_ScanChunk(benchmark::State& state) {
    const Input input = make_input(make_rows(station_set(static_cast<uint32_t>(state.range(0))), CHUNK_BYTES));
    StationTable table = create_table(fixed_name_key(0));
    for (auto _ : state) {
        scan_rows(table, input.base(), input.first_row, input.last_newline);
    }
    release_table(table);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (input.last_newline + 1 - input.first_row)));
}
BENCHMARK(BM_ScanChunk)->Arg(static_cast<int64_t>(builtin_stations().size()))->Arg(10000)->ArgNames({"stations"});

// `stations` stations, each once, in report order.
TotalsMap ordered_totals(uint32_t stations) {
    std::vector<Station> set = station_set(stations);
    std::sort(set.begin(), set.end(), [](const Station& a, const Station& b) { return report_less(a.name, b.name); });
    TotalsMap totals;
    for (const Station& s : set) totals.try_emplace(s.name, Totals{.sum = 12345, .count = 77, .min = -100, .max = 300});
    return totals;
}

// Merging three tables of the same 10,000 stations, as the module's merge
// does, and writing the report line.
void BM_MergeAndWriteReport(benchmark::State& state) {
    const TotalsMap part = ordered_totals(10000);
    for (auto _ : state) {
        TotalsMap merged;
        for (int k = 0; k < 3; ++k) merge_totals(merged, part);
        uint64_t bytes = 0;
        write_report(merged, [&bytes](std::string_view piece) { bytes += piece.size(); });
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_MergeAndWriteReport)->Unit(benchmark::kMillisecond);

// The report line of stations in report order; arg: the number of stations.
void BM_FormatReport(benchmark::State& state) {
    const TotalsMap totals = ordered_totals(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        uint64_t bytes = 0;
        write_report(totals, [&bytes](std::string_view piece) { bytes += piece.size(); });
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * totals.size()));
}
BENCHMARK(BM_FormatReport)->Arg(10000)->Arg(1000000)->ArgNames({"stations"})->Unit(benchmark::kMillisecond);

// The whole aggregation of 256 MiB in a memory file with 1 and 2 workers,
// mapped and read into buffers.
void BM_WholeRun(benchmark::State& state) {
    static const std::string rows = make_rows(builtin_stations(), 256u << 20);
    const int fd = ::memfd_create("veltrano-bench", MFD_CLOEXEC);
    for (size_t done = 0; done < rows.size();) {
        const ssize_t n = ::write(fd, rows.data() + done, rows.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    AggregateOptions options;
    options.workers = static_cast<unsigned>(state.range(0));
    options.mode = state.range(1) == 0 ? ReadMode::mapped : ReadMode::read;
    for (auto _ : state) {
        // A descriptor is read from its position: the start, for every way.
        ::lseek(fd, 0, SEEK_SET);
        uint64_t bytes = 0;
        write_report(aggregate_descriptor(fd, options).totals, [&bytes](std::string_view piece) { bytes += piece.size(); });
        benchmark::DoNotOptimize(bytes);
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_WholeRun)
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->ArgNames({"workers", "read"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
