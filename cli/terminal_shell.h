// The terminal's shell: the firmware service emits its status and progress
// events here, as it does to the window's page. The shell keeps what the
// commands decide on (each variant's last status, every status in order) and
// lets the main thread wait for a state while window messages keep flowing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog.h"
#include "platform.h"
#include "shell.h"

namespace tervane::flash {

using Clock = std::chrono::steady_clock;

// One notification for one variant (the service sends each twice, under the
// variant and under its kind; the shell keeps the variant's copy).
struct DeviceEvent {
    int variant = 0;
    std::string status;             // empty for a progress event
    std::optional<double> percent;  // set for a progress event
    Clock::time_point at;
};

struct DeviceState {
    std::array<std::string, firmware::kVariantCount> status;  // empty: never reported
    std::vector<DeviceEvent> statuses;                        // every status, in order
    std::size_t events = 0;                                   // status and progress
    Clock::time_point lastEventAt;

    // Variants whose last status is "CONNECTED", in index order.
    std::vector<int> connected() const;
};

class TerminalShell final : public shell::Shell {
public:
    explicit TerminalShell(void* deviceWindow) : window_(deviceWindow) {}

    bool emit(std::string_view event, const nlohmann::json& payload) override;
    void* nativeWindowHandle() const override { return window_; }

    // Called on the emitting thread (one of the library's) for each event of
    // a variant, after the state has taken it in. replay: it first hears
    // every status so far, in order, before any later event.
    void setListener(std::function<void(const DeviceEvent&)> listener, bool replay = false);

    DeviceState state() const;

    // Waits until pred holds or the deadline passes, dispatching the thread's
    // window messages meanwhile; returns whether pred held. pred is looked
    // at again after each event and each notify(), and at the deadline: a
    // condition on the time alone is a deadline. One thread waits at a time.
    bool waitUntil(const std::function<bool(const DeviceState&)>& pred, Clock::time_point deadline);
    // Wakes the waiting thread, after a change pred looks at outside the
    // state.
    void notify();

private:
    void* window_;
    platform::WakeSignal wake_;
    mutable std::mutex mutex_;
    DeviceState state_;
    std::function<void(const DeviceEvent&)> listener_;
};

// The variant an event name belongs to ("guitar_ps_red:status" -> ps_red and
// "status"), or nothing for a kind's copy and for other names.
struct EventName {
    int variant;
    std::string topic;
};
std::optional<EventName> parseEventName(std::string_view name);

}  // namespace tervane::flash
