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
    // Device search of an update run, per device (500 passes of 20 ms; none
    // begun after twice this).
    std::atomic<std::uint16_t> updateSearchMs{10000};
    // Pause before opening a controller that has just arrived.
    std::atomic<int> pluggedInDelayMs{300};
    // Pause before announcing a controller found at start-up.
    std::atomic<int> initialAnnounceDelayMs{200};
    // Pause at the end of a successful run, before its result is returned.
    std::atomic<int> endOfRunPauseMs{100};
    // Bound on each read and write of a download protocol's exchanges. A chip
    // answers most commands within milliseconds, but one may erase its whole
    // application area when a download begins, which takes seconds on
    // sector-erase flash; a transfer still open after this has stopped
    // answering, and failing it keeps the run from hanging.
    std::atomic<std::uint32_t> downloadIoTimeoutMs{30000};
    // Bound on the device-information exchanges of a probe or a device
    // search: they never erase anything, so an interface that stays silent
    // this long is not a chip in update mode, and must not hold a probe.
    std::atomic<std::uint32_t> deviceInfoTimeoutMs{500};
};

Timings& timings();

// Restores the product's values.
void resetTimings();

inline void sleepMs(int ms) {
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace kvtapp::manager
