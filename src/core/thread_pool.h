// A fixed set of worker threads that run indexed work in parallel.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

    unsigned worker_count() const { return static_cast<unsigned>(workers.size()); }

private:
    void worker_loop();
    void shut_down();

    std::vector<std::thread> workers;
    std::deque<std::function<void()>> tasks;
    std::mutex mutex;
    std::condition_variable task_ready;
    std::condition_variable idle;
    int active = 0;
    bool stop = false;
};

// Hardware concurrency clamped to 1..256, overridden by a positive
// TOVREL_K4_NUM_THREADS (also capped at 256).
unsigned worker_count_from_environment();

}  // namespace VelGen
