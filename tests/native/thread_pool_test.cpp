/*
 * Checks how ThreadPool::run hands out indices and how the worker count is read from the
 * environment. The pool tests rely on run blocking until its calls have finished, which is why
 * they read their results, plain variables included, right after it returns. An exception thrown
 * inside a call is expected to surface in the caller. The worker count test changes a process-wide
 * variable, so it does that through a guard that restores the earlier state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_pool.h"

using VelGen::ThreadPool;

TEST(ThreadPool, NonPositiveCountsCallNothing)
{
    ThreadPool pool(4);
    std::atomic<int> calls{0};
    pool.run(0, [&](int) { ++calls; });
    pool.run(-5, [&](int) { ++calls; });
    EXPECT_EQ(calls.load(), 0);
}

TEST(ThreadPool, SingleIndexRunsOnAWorker)
{
    ThreadPool pool(8);
    std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran_on;
    // Neither this nor ran_on needs to be atomic: one index means one writer, and the caller reads
    // them after run returns.
    int calls = 0;
    pool.run(1, [&](int i) {
        EXPECT_EQ(i, 0);
        ran_on = std::this_thread::get_id();
        ++calls;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_NE(ran_on, caller);
}

TEST(ThreadPool, EveryIndexExactlyOnceAndAllDoneOnReturn)
{
    ThreadPool pool(8);
    std::vector<std::atomic<int>> hits(1000);
    pool.run(1000, [&](int i) {
        // Delays 11 of the 1000 indices (0, 97, ... 970), so a run that returned too early would
        // probably leave a zero in hits.
        if (i % 97 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++hits[i];
    });
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(hits[i].load(), 1) << i;
    }
}

TEST(ThreadPool, OneWorkerRunsIndicesInOrder)
{
    ThreadPool pool(1);
    std::vector<int> order;
    // The unlocked push_back is sound only because the pool has a single worker.
    pool.run(50, [&](int i) { order.push_back(i); });
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(ThreadPool, PoolIsReusableAcrossRuns)
{
    ThreadPool pool(3);
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> sum{0};
        pool.run(100, [&](int i) { sum += i; });
        ASSERT_EQ(sum.load(), 4950);
    }
}

TEST(ThreadPool, ThrowingCallReachesTheCallerWithItsTypeAndMessage)
{
    ThreadPool pool(4);
    std::atomic<int> calls{0};
    try {
        pool.run(64, [&](int i) {
            // Counted before the throw, so the 64 expected below includes index 10.
            ++calls;
            if (i == 10) {
                throw std::out_of_range("row 10 failed");
            }
        });
        FAIL() << "expected an exception";
    } catch (std::out_of_range const& e) {
        EXPECT_STREQ(e.what(), "row 10 failed");
    }
    // The other indices still ran and the pool still works.
    EXPECT_EQ(calls.load(), 64);
    std::atomic<int> again{0};
    pool.run(10, [&](int) { ++again; });
    EXPECT_EQ(again.load(), 10);
}

TEST(ThreadPool, DestroyingAnIdlePoolJoinsItsWorkers)
{
    for (int i = 0; i < 20; ++i) {
        ThreadPool pool(4);
    }
    SUCCEED();
}

namespace {

// Sets the variable for one scope, or unsets it when given null, and on destruction restores the
// old value or its absence.
struct EnvGuard {
    explicit EnvGuard(const char* value)
    {
        const char* old = std::getenv("TOVREL_K4_NUM_THREADS");
        had = old != nullptr;
        if (had) {
            // Copied, since a later setenv may invalidate the pointer getenv returned.
            saved = old;
        }
        if (value) {
            setenv("TOVREL_K4_NUM_THREADS", value, 1);
        } else {
            unsetenv("TOVREL_K4_NUM_THREADS");
        }
    }
    ~EnvGuard()
    {
        if (had) {
            setenv("TOVREL_K4_NUM_THREADS", saved.c_str(), 1);
        } else {
            unsetenv("TOVREL_K4_NUM_THREADS");
        }
    }
    bool had = false;
    std::string saved;
};

unsigned hardware_default()
{
    unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown.
    hw = hw > 1 ? hw : 1;
    return hw > 256 ? 256 : hw;
}

}  // namespace

TEST(WorkerCount, EnvironmentVariable)
{
    const unsigned hw = hardware_default();
    // Leading digits count and trailing text is ignored; large values clamp to 256, while zero,
    // negative or non-numeric text falls back to the hardware default.
    struct Case {
        const char* value;
        unsigned expected;
    } cases[] = {
        {nullptr, hw}, {"4", 4},      {"  12", 12}, {"+12", 12},
        {"12abc", 12}, {"1000", 256}, {"300", 256}, {"99999999999999999999999", 256},
        {"0", hw},     {"-3", hw},    {"abc", hw},  {"", hw},
    };
    for (Case const& c : cases) {
        EnvGuard guard(c.value);
        EXPECT_EQ(VelGen::worker_count_from_environment(), c.expected) << (c.value ? c.value : "(unset)");
    }
}
