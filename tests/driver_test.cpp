// The driver's parts that coordinate rather than compute: how many workers,
// workers that are never left running behind a failure, and a run that a
// cancel ends.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/workers.h"
#include "platform/processors.h"
#include "support.h"

namespace {

// The processors this process may run on: one, under an affinity mask of
// one processor (as taskset gives), whatever the machine has.
TEST(Processors, FollowTheAffinityMask) {
    EXPECT_GE(available_processors(), 1u);
    unsigned seen = 0;
    std::thread pinned([&seen] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        if (sched_setaffinity(0, sizeof set, &set) == 0) seen = available_processors();
    });
    pinned.join();
    EXPECT_EQ(seen, 1u);
}

// Whoever fails, the workers have all ended before the failure goes on, and
// the first failure is the one that goes on: the main thread's, then the
// workers' in index order.
TEST(Workers, AllEndBeforeAFailureGoesOn) {
    for (int failing = -1; failing < 4; ++failing) {
        std::atomic<bool> stop{false};
        std::atomic<int> running{0};
        std::atomic<int> ended{0};
        const auto body = [&](unsigned i) {
            ++running;
            while (!stop.load()) std::this_thread::yield();
            ++ended;
            if (static_cast<int>(i) == failing || static_cast<int>(i) == failing + 1) {
                throw std::runtime_error("worker " + std::to_string(i));
            }
        };
        try {
            run_workers(
                4, body,
                [&](unsigned started) {
                    EXPECT_EQ(started, 4u);
                    while (running.load() < 4) std::this_thread::yield();
                    if (failing == -1) throw std::runtime_error("main");
                    stop = true;
                },
                [&] { stop = true; });
            ADD_FAILURE() << "no failure went on";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(ended.load(), 4) << failing;
            EXPECT_EQ(std::string(e.what()), failing == -1 ? "main" : "worker " + std::to_string(failing));
        }
    }
}

// A run that a cancel flag ends, wherever the cancel lands: among several
// inputs of each way of reading, with a worker on one input and others queued
// behind it, or every worker waiting for the reader of a stream. The run
// returns, cancelled or (when it finished first) with its totals. It runs on
// a thread of its own, with all it uses, so that a run that never returns
// fails the test instead of hanging it.
TEST(Cancel, EndsTheRunWhereverItLands) {
    std::string rows;
    while (rows.size() < 3 * CHUNK_BYTES) rows += "Oslo;1.5\nLima;-2.5\n";
    const auto rows_each = static_cast<uint64_t>(std::count(rows.begin(), rows.end(), '\n'));
    for (Way way : READ_MODES) {
        for (unsigned workers : {1u, 2u, 3u, 8u}) {
            for (const int delay_ms : {0, 1, 5, 30}) {
                SCOPED_TRACE(std::string(mode_name(way)) + ", " + std::to_string(workers) + " workers, cancel after " +
                             std::to_string(delay_ms) + " ms");
                struct Attempt {
                    std::vector<std::unique_ptr<MemoryFile>> files;
                    std::vector<std::unique_ptr<GuardedInput>> memory;
                    std::vector<InputSpec> inputs;
                    AggregateOptions options;
                    std::atomic<bool> cancel{false};
                    std::mutex mutex;
                    std::condition_variable ended;
                    bool done = false;
                    AggregateResult result;
                };
                auto attempt = std::make_shared<Attempt>();
                for (int i = 0; i < 4; ++i) {
                    if (way == Way::memory) {
                        attempt->memory.push_back(std::make_unique<GuardedInput>(rows));
                        const MappedInput& bytes = attempt->memory.back()->input();
                        attempt->inputs.push_back(InputSpec::memory(bytes.base, bytes.len));
                    } else {
                        attempt->files.push_back(std::make_unique<MemoryFile>(rows));
                        attempt->inputs.push_back(InputSpec::descriptor(attempt->files.back()->fd()));
                    }
                }
                attempt->options.workers = workers;
                attempt->options.mode = way == Way::mapped ? ReadMode::mapped
                                         : way == Way::stream ? ReadMode::stream
                                                              : ReadMode::read;
                attempt->options.cancel = &attempt->cancel;
                std::thread([attempt] {
                    AggregateResult result = aggregate_inputs(attempt->inputs, attempt->options);
                    const std::lock_guard lock(attempt->mutex);
                    attempt->result = std::move(result);
                    attempt->done = true;
                    attempt->ended.notify_all();
                }).detach();
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                attempt->cancel = true;
                std::unique_lock lock(attempt->mutex);
                // A hang guard, far beyond any run here.
                if (!attempt->ended.wait_for(lock, std::chrono::seconds(30), [&] { return attempt->done; })) {
                    FAIL() << "the cancelled run did not return";
                }
                EXPECT_TRUE(error_kind(attempt->result) == ErrorKind::cancelled ||
                            (error_kind(attempt->result) == std::nullopt && attempt->result.rows == 4 * rows_each))
                    << (attempt->result.error ? static_cast<int>(attempt->result.error->kind) : -1);
            }
        }
    }
}

}  // namespace
