// A thread that runs small tasks at given times: the simulator's clock for
// plug delays and for what follows a chip's reboot. Tasks never run on the
// host's thread, so they may plug and unplug devices freely.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace devsim {

class Scheduler {
public:
    using Clock = std::chrono::steady_clock;

    Scheduler();
    // Stops the thread; tasks not yet run are dropped.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    void post(Clock::duration delay, std::function<void()> task);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the rest exists
};

}  // namespace devsim
