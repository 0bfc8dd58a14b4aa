#include "terminal_shell.h"

#include <algorithm>

#include "platform.h"

namespace tervane::flash {

std::vector<int> DeviceState::connected() const {
    std::vector<int> found;
    for (int i = 0; i < firmware::kVariantCount; ++i) {
        if (status[i] == "CONNECTED")
            found.push_back(i);
    }
    return found;
}

std::optional<EventName> parseEventName(std::string_view name) {
    constexpr std::string_view kPrefix = "guitar_";
    const std::size_t colon = name.rfind(':');
    if (name.substr(0, kPrefix.size()) != kPrefix || colon == std::string_view::npos)
        return std::nullopt;
    const auto platform = name.substr(kPrefix.size(), colon - kPrefix.size());
    const firmware::Variant* v = firmware::findVariant(platform);
    if (v == nullptr)
        return std::nullopt;
    return EventName{v->index, std::string(name.substr(colon + 1))};
}

bool TerminalShell::emit(std::string_view event, const nlohmann::json& payload) {
    const auto name = parseEventName(event);
    if (!name)
        return true;
    DeviceEvent e;
    e.variant = name->variant;
    e.at = Clock::now();
    if (name->topic == "status" && payload.is_string()) {
        e.status = payload.get<std::string>();
    } else if (name->topic == "update_progress" && payload.is_number()) {
        e.percent = payload.get<double>();
    } else {
        return true;
    }
    std::function<void(const DeviceEvent&)> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!e.status.empty()) {
            state_.status[e.variant] = e.status;
            state_.statuses.push_back(e);
        }
        ++state_.events;
        state_.lastEventAt = e.at;
        listener = listener_;
    }
    wake_.set();
    if (listener)
        listener(e);
    return true;
}

void TerminalShell::setListener(std::function<void(const DeviceEvent&)> listener, bool replay) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
    // Under the lock: an event that comes meanwhile waits for it, so it is
    // heard after these.
    if (replay && listener_) {
        for (const DeviceEvent& e : state_.statuses)
            listener_(e);
    }
}

DeviceState TerminalShell::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void TerminalShell::notify() {
    wake_.set();
}

bool TerminalShell::waitUntil(const std::function<bool(const DeviceState&)>& pred,
                              Clock::time_point deadline) {
    // No time slices: every change of the state (emit, notify) wakes the
    // wait, and on Windows so does a window message for this thread (the
    // device notices), dispatched here. A change made between the look at
    // the state and the wait leaves the signal set: the wait returns at once.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (pred(state_))
                return true;
        }
        if (Clock::now() >= deadline)
            return false;
        wake_.wait(deadline);
        platform::pumpMessages();
    }
}

}  // namespace tervane::flash
