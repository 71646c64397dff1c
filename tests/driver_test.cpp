// The driver's parts that coordinate rather than compute: how many workers,
// and workers that are never left running behind a failure.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "driver/workers.h"
#include "platform/processors.h"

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

}  // namespace
