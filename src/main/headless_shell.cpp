/*
 * Keeps emitted events in memory with their times, for callers to list, clear or wait on. One
 * mutex guards the events and the listener; emit records first, then wakes waiters and calls the
 * listener on its own thread.
 */
#include "headless_shell.h"

#include <algorithm>

namespace tervane::shell {

bool HeadlessShell::emit(std::string_view event, const nlohmann::json& payload) {
    Event recorded{std::string(event), payload, std::chrono::steady_clock::now()};
    std::function<void(const Event&)> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(recorded);
        // Copied so the listener runs unlocked and may call events() or clear() without deadlock.
        listener = listener_;
    }
    changed_.notify_all();
    if (listener)
        listener(recorded);
    return true;
}

void HeadlessShell::setListener(std::function<void(const Event&)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

std::vector<Event> HeadlessShell::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<Event> HeadlessShell::events(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> matching;
    std::copy_if(events_.begin(), events_.end(), std::back_inserter(matching),
                 [&](const Event& e) { return e.name == name; });
    return matching;
}

void HeadlessShell::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

// Events already recorded count too, so an earlier match returns true at once. The predicate runs
// under the lock and must not call back into this object.
bool HeadlessShell::waitFor(const std::function<bool(const Event&)>& pred,
                            std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return std::any_of(events_.begin(), events_.end(), pred); });
}

}  // namespace tervane::shell
