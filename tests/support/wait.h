// Bounded waiting on a condition, for tests that watch other threads.
#pragma once

#include <chrono>
#include <thread>

namespace tervane::test {

// Polls pred every few milliseconds until it holds or the time is up.
// Returns whether it held.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tervane::test
