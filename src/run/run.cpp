#include "run/run.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "core/on_exit.h"
#include "platform/processors.h"

namespace {

// A worker's stations, made at its first chunk: a worker that gets none (an
// input smaller than the workers' share) costs no table.
struct LazyStations {
    StationPartitions& partitions;
    std::optional<WorkerStations> stations;

    WorkerStations& get() {
        if (!stations) stations.emplace(partitions);
        return *stations;
    }
};

}  // namespace

RunOutput run_inputs(const std::vector<InputSpec>& inputs, const RunOptions& options) {
    unsigned count = options.workers == 0 ? available_processors() : options.workers;
    // A small input needs no more workers than it has chunks: threads that
    // would wait for nothing cost their start and their stacks.
    if (const std::optional<uint64_t> chunks = most_chunks(inputs, options.source)) {
        count = static_cast<unsigned>(std::clamp<uint64_t>(*chunks, 1, count));
    }
    EarliestEvent earliest;
    InputSource source(inputs, options.source, earliest);
    RunOutput out;
    out.ledgers.resize(count);
    out.partitions = std::make_unique<StationPartitions>(options.key ? *options.key : random_name_key());
    out.workers = run_workers(
        count,
        [&](unsigned w) {
            InputSource::Worker mine;
            mine.ledger = &out.ledgers[w];
            // Whatever ends the worker, what it holds goes back, and a
            // failure stops the others.
            bool done = false;
            const OnExit leave([&] {
                source.leave(mine);
                if (!done) source.stop();
            });
            LazyStations stations{*out.partitions, {}};
            const ScanChunkRows scan = [&stations](const unsigned char* bytes, uint64_t first_row, uint64_t last_newline) {
                return take_rows(stations.get(), bytes, first_row, last_newline);
            };
            mine.scan = [&](const Chunk& chunk) {
                if (!earliest.passed(chunk.place)) take_chunk(scan, *mine.ledger, earliest, chunk);
            };
            Chunk chunk;
            while (source.next_chunk(mine, chunk)) mine.scan(chunk);
            if (stations.stations) finish_worker(*stations.stations);
            done = true;
        },
        [&](unsigned started) { source.produce(started); }, [&] { source.stop(); });
    out.failure = source.failure();
    out.header_lines = source.header_lines();
    out.part_starts = source.part_starts();
    return out;
}
