/*
 * Runs queued tasks on worker threads: spawn puts a task in a queue guarded by one mutex, the
 * workers take tasks from its front, and the destructor lets them empty the queue before it joins
 * them.
 */
#include "task_pool.h"

namespace tervane::commands {

TaskPool::~TaskPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_)
        worker.join();
}

void TaskPool::spawn(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
        // Workers start lazily: a program that never runs an async command
        // never pays for them.
        if (workers_.empty()) {
            for (std::size_t i = 0; i < size_; ++i)
                workers_.emplace_back([this] { work(); });
        }
    }
    wake_.notify_one();
}

void TaskPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // The stop flag alone does not end a worker: it leaves only once the queue is empty,
            // so tasks queued before shutdown still run.
            if (queue_.empty())
                return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (...) {
        }
    }
}

}  // namespace tervane::commands
