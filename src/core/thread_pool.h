// A fixed set of worker threads that run indexed work in parallel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace VelGen {

class ThreadPool {
public:
    explicit ThreadPool(unsigned thread_count);
    ~ThreadPool();

    ThreadPool(ThreadPool const&) = delete;
    ThreadPool& operator=(ThreadPool const&) = delete;

    // Calls fn(i) once for every i in 0..count-1 on the workers and returns
    // when the pool is idle. If calls throw, the first exception is rethrown
    // here once every call has finished.
    void run(int count, std::function<void(int)> const& fn);

    // As run(), but while the calls run the caller wakes every `slice` and
    // calls tick(calls_done, count) on its own thread, and once more with
    // (count, count) when every call succeeded. If tick throws, no
    // further indices are handed out, the calls in flight finish, and the
    // exception propagates from here once the pool is idle.
    using Tick = std::function<void(int done, int count)>;
    void run(int count, std::function<void(int)> const& fn, Tick const& tick, std::chrono::milliseconds slice);

    unsigned worker_count() const { return static_cast<unsigned>(workers.size()); }

    // Whether the pool was made in this process. Its workers do not exist in
    // a child made by fork(), so a pool must not be used there.
    bool owned_by_this_process() const;

private:
    void worker_loop();
    void shut_down();

    // On the heap so that a pool inherited through fork() can leave it
    // behind: destroying a condition variable the parent's threads waited
    // on would wait forever.
    struct State {
        std::deque<std::function<void()>> tasks;
        std::mutex mutex;
        std::condition_variable task_ready;
        std::condition_variable idle;
        int active = 0;
        bool stop = false;
    };

    std::vector<std::thread> workers;
    std::unique_ptr<State> state;
    pid_t owner_pid;
};

// The most worker threads a pool is given.
constexpr unsigned kMaxWorkers = 256;

// Hardware concurrency clamped to 1..256, overridden by a positive
// TOVREL_K4_NUM_THREADS (also capped at 256).
unsigned worker_count_from_environment();

}  // namespace VelGen
