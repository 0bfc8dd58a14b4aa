// A thread that runs small tasks at given times, in time order (tasks due at
// the same time in the order they were posted). The virtual bus delivers its
// notices on one; the device simulator times plugs and reboots with another.
// Tasks never run on the poster's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tervane {

class TimedTasks {
public:
    using Clock = std::chrono::steady_clock;

    TimedTasks();
    // Stops the thread; tasks not yet run are dropped.
    ~TimedTasks();
    TimedTasks(const TimedTasks&) = delete;
    TimedTasks& operator=(const TimedTasks&) = delete;

    void post(Clock::duration delay, std::function<void()> task);
    void postAt(Clock::time_point at, std::function<void()> task);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the rest exists
};

}  // namespace tervane
