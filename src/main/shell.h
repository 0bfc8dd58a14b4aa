// What the backend needs from the window shell: emit named events to every
// window, from any thread, and read the main window's native handle.
//
// The windowed shells (one per platform) deliver events to the page on their
// UI thread; HeadlessShell records them for tests and terminal front ends.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tervane::shell {

class Shell {
public:
    virtual ~Shell() = default;

    // Queues the event for every window and returns without waiting for the
    // UI thread. Returns false when the event cannot be delivered (the shell
    // is gone); callers treat that as fatal, since the page would be left
    // showing a state that is no longer true.
    virtual bool emit(std::string_view event, const nlohmann::json& payload) = 0;

    // The main window's native handle (an HWND on Windows; whatever the
    // platform's window is elsewhere). Null when there is none.
    virtual void* nativeWindowHandle() const = 0;
};

// Commands receive the shell that invoked them and may keep it for as long as
// they emit events; the firmware service keeps the first one for good.
using ShellRef = std::shared_ptr<Shell>;

}  // namespace tervane::shell
