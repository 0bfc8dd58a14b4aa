// The async task runtime of the command handler: a small fixed pool of worker
// threads, started with the first task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tervane::commands {

class TaskPool {
public:
    explicit TaskPool(std::size_t workers = 2) : size_(workers == 0 ? 1 : workers) {}
    // Runs every task already spawned, then joins the workers.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues the task and returns at once. A task that throws is dropped with
    // the exception; the worker carries on.
    void spawn(std::function<void()> task);

private:
    void work();

    const std::size_t size_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

}  // namespace tervane::commands
