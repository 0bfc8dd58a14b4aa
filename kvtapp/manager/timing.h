// The engine's fixed waits, in one place so tests can shorten the long ones.
// The product never changes them; tests call setTimingsForTests before they
// create managers or start runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace kvtapp::manager {

struct Timings {
    // Device search of an update run, per device (500 passes of 20 ms).
    std::atomic<std::uint16_t> updateSearchMs{10000};
    // Pause before opening a controller that has just arrived.
    std::atomic<int> pluggedInDelayMs{300};
    // Pause before announcing a controller found at start-up.
    std::atomic<int> initialAnnounceDelayMs{200};
    // Pause at the end of a successful run, before its result is returned.
    std::atomic<int> endOfRunPauseMs{100};
    // Bound on each download-channel read and write: a chip answers within a
    // few milliseconds, so a transfer still open after this has stopped
    // answering, and failing it keeps the run from hanging.
    std::atomic<std::uint32_t> downloadIoTimeoutMs{3000};
};

Timings& timings();

// Restores the product's values.
void resetTimings();

inline void sleepMs(int ms) {
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace kvtapp::manager
