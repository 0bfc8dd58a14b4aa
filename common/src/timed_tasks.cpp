/*
 * One worker thread takes tasks from the front of a map sorted by due time, which it shares with
 * posters, along with the stop flag, under one mutex.
 */
#include "tervane/timed_tasks.h"

namespace tervane {

TimedTasks::TimedTasks() : thread_([this] { run(); }) {}

TimedTasks::~TimedTasks() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the worker cannot miss it between testing the flag and going to
        // sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void TimedTasks::post(Clock::duration delay, std::function<void()> task) {
    postAt(Clock::now() + delay, std::move(task));
}

void TimedTasks::postAt(Clock::time_point at, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        tasks_.emplace(at, std::move(task));  // after equal keys: FIFO
    }
    // The new task may be due before the one the worker is sleeping towards.
    wake_.notify_all();
}

void TimedTasks::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (tasks_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = tasks_.begin()->first;
        if (Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        auto task = std::move(tasks_.begin()->second);
        tasks_.erase(tasks_.begin());
        // Running the task unlocked lets it post further tasks without deadlock.
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace tervane
