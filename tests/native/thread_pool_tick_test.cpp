// The sliced run: ticks while calls run, cancellation by a throwing tick,
// and a pool inherited through fork().
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "core/thread_pool.h"

using VelGen::ThreadPool;
using namespace std::chrono_literals;

TEST(ThreadPoolTick, TicksWithNonDecreasingCountsEndingAtTheTotal)
{
    ThreadPool pool(2);
    std::vector<std::atomic<int>> hits(40);
    std::vector<int> seen;
    pool.run(
        40,
        [&](int i) {
            std::this_thread::sleep_for(2ms);
            ++hits[i];
        },
        [&](int done, int count) {
            EXPECT_EQ(count, 40);
            seen.push_back(done);
        },
        5ms);
    for (auto const& h : hits) {
        ASSERT_EQ(h.load(), 1);
    }
    ASSERT_GE(seen.size(), 2u);  // about 40 ms of work in 5 ms slices
    for (size_t k = 1; k < seen.size(); ++k) {
        EXPECT_LE(seen[k - 1], seen[k]);
    }
    EXPECT_EQ(seen.back(), 40);
}

TEST(ThreadPoolTick, ThrowingTickStopsHandingOutIndicesAndDrainsFirst)
{
    ThreadPool pool(2);
    std::atomic<int> started{0};
    std::atomic<int> running{0};
    std::atomic<int> running_after_return{-1};
    try {
        pool.run(
            10000,
            [&](int) {
                ++started;
                ++running;
                std::this_thread::sleep_for(1ms);
                --running;
            },
            [&](int, int) { throw std::out_of_range("cancelled"); }, 5ms);
        FAIL() << "the tick's exception must propagate";
    } catch (std::out_of_range const& e) {
        EXPECT_STREQ(e.what(), "cancelled");
        running_after_return = running.load();
    }
    EXPECT_EQ(running_after_return.load(), 0);  // nothing still writing after the throw
    const int started_at_return = started.load();
    EXPECT_LT(started_at_return, 10000);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(started.load(), started_at_return);

    // The pool is not left waiting on the cancelled batch.
    std::atomic<int> calls{0};
    pool.run(100, [&](int) { ++calls; });
    EXPECT_EQ(calls.load(), 100);
}

TEST(ThreadPoolTick, CallErrorsWinOverTheFinalTick)
{
    ThreadPool pool(2);
    int final_ticks = 0;
    EXPECT_THROW(pool.run(
                     8,
                     [](int i) {
                         if (i == 3) throw std::invalid_argument("row 3");
                     },
                     [&](int done, int count) { final_ticks += done == count; }, 5ms),
                 std::invalid_argument);
    EXPECT_EQ(final_ticks, 0);
}

// In a child made by fork() the workers do not exist: the pool must refuse
// work instead of waiting forever, and dropping it must not wait either.
TEST(ThreadPoolFork, ChildRefusesWorkAndDropsThePoolWithoutHanging)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime cannot follow threads across fork().
    GTEST_SKIP() << "fork() with running threads is not supported under ThreadSanitizer";
#endif
    auto* pool = new ThreadPool(2);
    pool->run(4, [](int) {});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 1;
        try {
            pool->run(4, [](int) {});
        } catch (std::runtime_error const&) {
            status = 0;
        }
        delete pool;
        _exit(status);
    }
    int status = -1;
    for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
        if (waitpid(child, &status, WNOHANG) == child) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "child hung";
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's pool is untouched.
    std::atomic<int> calls{0};
    pool->run(10, [&](int) { ++calls; });
    EXPECT_EQ(calls.load(), 10);
    delete pool;
}
