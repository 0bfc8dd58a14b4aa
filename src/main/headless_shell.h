// A shell without windows: records every emitted event in order, and can hand
// each one to a listener as it arrives (a terminal front end prints them).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell.h"

namespace tervane::shell {

struct Event {
    std::string name;
    nlohmann::json payload;
    std::chrono::steady_clock::time_point at;
};

class HeadlessShell final : public Shell {
public:
    explicit HeadlessShell(void* nativeWindow = nullptr) : nativeWindow_(nativeWindow) {}

    bool emit(std::string_view event, const nlohmann::json& payload) override;
    void* nativeWindowHandle() const override { return nativeWindow_; }

    // Called on the emitting thread, after the event is recorded.
    void setListener(std::function<void(const Event&)> listener);

    std::vector<Event> events() const;
    // Events with this name, in emission order.
    std::vector<Event> events(std::string_view name) const;
    void clear();

    // Waits, at most `limit`, until an event satisfies pred; returns whether
    // one did. Looks at events already recorded too.
    bool waitFor(const std::function<bool(const Event&)>& pred, std::chrono::milliseconds limit);

private:
    void* nativeWindow_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::function<void(const Event&)> listener_;
};

}  // namespace tervane::shell
