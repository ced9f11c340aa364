/*
 * Runs batches of indexed calls on a fixed set of threads that share one task queue, guarded by a
 * single mutex. A batch queues at most one task per worker, and the tasks draw indices from a
 * shared counter until none are left. The caller sleeps until the queue is empty and no task is
 * running, which is also what makes it safe for tasks to refer to the caller's stack frame.
 * Idleness is judged for the whole pool, so batches submitted from several threads wait for one
 * another.
 */
#include "core/thread_pool.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <unistd.h>

namespace VelGen {

ThreadPool::ThreadPool(unsigned thread_count) : state(std::make_unique<State>()), owner_pid(getpid())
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
    if (!owned_by_this_process()) {
        // After fork() the workers are the parent's: there is nothing to
        // wake or join here, and the mutex may have been copied locked.
        for (std::thread& worker : workers) {
            // Destroying a std::thread that is still joinable would terminate the process.
            worker.detach();
        }
        static_cast<void>(state.release());  // deliberately left behind
        return;
    }
    shut_down();
}

bool ThreadPool::owned_by_this_process() const
{
    return owner_pid == getpid();
}

void ThreadPool::shut_down()
{
    {
        // Setting the flag under the mutex keeps a worker from missing it between testing its wait
        // condition and falling asleep.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stop = true;
    }
    state->task_ready.notify_all();
    for (std::thread& worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

void ThreadPool::run(int count, std::function<void(int)> const& fn)
{
    run(count, fn, Tick(), std::chrono::milliseconds(0));
}

// fn must not call run() on the same pool: its own worker stays counted as active, so the inner
// wait would never end.
void ThreadPool::run(int count, std::function<void(int)> const& fn, Tick const& tick, std::chrono::milliseconds slice)
{
    if (count <= 0) {
        return;
    }
    if (!owned_by_this_process()) {
        throw std::runtime_error("thread pool used in a process made by fork(); its workers exist only in the parent");
    }
    std::atomic<int> counter{0};
    std::atomic<int> done{0};
    // A throwing call must not end the process: keep the first error for
    // the caller, let the remaining indices run.
    std::mutex error_mutex;
    std::exception_ptr first_error;

    // The smaller of the two: 8 workers and 3 calls queue 3 tasks, 8 workers and 100 calls queue
    // 8.
    unsigned n = workers.size() < static_cast<unsigned>(count) ? static_cast<unsigned>(workers.size())
                                                               : static_cast<unsigned>(count);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        for (unsigned t = 0; t < n; ++t) {
            state->tasks.emplace_back([&counter, &done, count, &fn, &error_mutex, &first_error] {
                for (int i = counter.fetch_add(1); i < count; i = counter.fetch_add(1)) {
                    try {
                        fn(i);
                    } catch (...) {
                        std::lock_guard<std::mutex> error_lock(error_mutex);
                        if (!first_error) {
                            first_error = std::current_exception();
                        }
                    }
                    // Counts calls that threw as well, so progress still reaches count.
                    done.fetch_add(1);
                }
            });
        }
    }
    state->task_ready.notify_all();

    auto is_idle = [this] { return state->active == 0 && state->tasks.empty(); };
    auto drain = [&] {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->idle.wait(lock, is_idle);
    };
    if (!tick) {
        drain();
    } else {
        // The tasks above refer to this frame: whatever leaves it, by a
        // throwing tick or by the thread being unwound, waits for them first.
        try {
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(state->mutex);
                    // False means the slice ran out with work left; the lock is released before
                    // tick runs, so workers can carry on meanwhile.
                    if (state->idle.wait_for(lock, slice, is_idle)) {
                        break;
                    }
                }
                tick(done.load(), count);
            }
            if (!first_error) {
                tick(count, count);
            }
        } catch (...) {
            // Every later fetch_add now yields at least count, so tasks still queued end without
            // calling fn.
            counter.store(count);
            drain();
            throw;
        }
    }
    if (first_error) {
        std::rethrow_exception(first_error);
    }
}

void ThreadPool::worker_loop()
{
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->task_ready.wait(lock, [this] { return state->stop || !state->tasks.empty(); });
        // Reached with an empty queue only when stopping, so queued tasks are finished before a
        // worker exits.
        if (state->tasks.empty()) {
            return;
        }
        std::function<void()> task = std::move(state->tasks.front());
        state->tasks.pop_front();
        // Raised under the same lock as the pop, so the pool never looks idle while a task is in
        // hand.
        ++state->active;
        lock.unlock();
        task();
        lock.lock();
        --state->active;
        if (state->active == 0 && state->tasks.empty()) {
            state->idle.notify_all();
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
        // "8" gives 8 and "1000" gives 256, while "abc", "0" and "-2" leave the hardware count.
        if (end != value && parsed > 0) {
            count = parsed > static_cast<long>(kMaxWorkers) ? kMaxWorkers : static_cast<unsigned>(parsed);
        }
    }
    return count;
}

}  // namespace VelGen
