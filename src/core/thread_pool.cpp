#include "core/thread_pool.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>

namespace VelGen {

namespace {
constexpr unsigned kMaxWorkers = 256;
}

ThreadPool::ThreadPool(unsigned thread_count)
{
    workers.reserve(thread_count);
    try {
        for (unsigned i = 0; i < thread_count; ++i) {
            workers.emplace_back([this] { worker_loop(); });
        }
    } catch (...) {
        // Workers already started hold `this`: stop them before unwinding.
        shut_down();
        throw;
    }
}

ThreadPool::~ThreadPool()
{
    shut_down();
}

void ThreadPool::shut_down()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    task_ready.notify_all();
    for (std::thread& worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

void ThreadPool::run(int count, std::function<void(int)> const& fn)
{
    if (count <= 0) {
        return;
    }
    std::atomic<int> counter{0};
    // A throwing call must not end the process: keep the first error for
    // the caller, let the remaining indices run.
    std::mutex error_mutex;
    std::exception_ptr first_error;

    unsigned n = workers.size() < static_cast<unsigned>(count) ? static_cast<unsigned>(workers.size())
                                                               : static_cast<unsigned>(count);
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (unsigned t = 0; t < n; ++t) {
            tasks.emplace_back([&counter, count, &fn, &error_mutex, &first_error] {
                for (int i = counter.fetch_add(1); i < count; i = counter.fetch_add(1)) {
                    try {
                        fn(i);
                    } catch (...) {
                        std::lock_guard<std::mutex> error_lock(error_mutex);
                        if (!first_error) {
                            first_error = std::current_exception();
                        }
                    }
                }
            });
        }
    }
    task_ready.notify_all();
    {
        std::unique_lock<std::mutex> lock(mutex);
        idle.wait(lock, [this] { return active == 0 && tasks.empty(); });
    }
    if (first_error) {
        std::rethrow_exception(first_error);
    }
}

void ThreadPool::worker_loop()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        task_ready.wait(lock, [this] { return stop || !tasks.empty(); });
        if (tasks.empty()) {
            return;
        }
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        ++active;
        lock.unlock();
        task();
        lock.lock();
        --active;
        if (active == 0 && tasks.empty()) {
            idle.notify_all();
        }
        task = nullptr;
    }
}

unsigned worker_count_from_environment()
{
    unsigned hardware = std::thread::hardware_concurrency();
    unsigned count = hardware > 1 ? hardware : 1;
    if (count > kMaxWorkers) {
        count = kMaxWorkers;
    }
    const char* value = std::getenv("TOVREL_K4_NUM_THREADS");
    if (value != nullptr) {
        char* end = nullptr;
        errno = 0;
        long parsed = std::strtol(value, &end, 10);
        if (end != value && parsed > 0) {
            count = parsed > static_cast<long>(kMaxWorkers) ? kMaxWorkers : static_cast<unsigned>(parsed);
        }
    }
    return count;
}

}  // namespace VelGen
