// Ctrl-C. Before blocks are being written it stops the program at once; while
// they are, stopping would leave the controller in update mode with part of
// an image, so the first Ctrl-C only warns and a second one within a few
// seconds stops anyway.
#pragma once

#include <mutex>
#include <optional>

#include "terminal_shell.h"

namespace tervane::flash {

inline constexpr const char* kInterruptWarning =
    "Stopping now leaves the controller in update mode. Press Ctrl-C again within 3 s to stop "
    "anyway.";

class InterruptGuard {
public:
    static constexpr auto kConfirmWindow = std::chrono::seconds(3);
    enum class Action { stop, warn };

    // Whether an update run is writing to the device.
    void setWriting(bool writing);
    bool writing();
    Action onInterrupt(Clock::time_point at);

private:
    std::mutex mutex_;
    bool writing_ = false;
    std::optional<Clock::time_point> warnedAt_;
};

// The process's guard. Its warning goes to standard error, through the
// progress view shown (printLine).
InterruptGuard& interruptGuard();

// Once, before the update library starts any thread: Ctrl-C goes to the
// guard from now on (a process started with Ctrl-C ignored keeps ignoring
// it). A stop ends the process with kExitInterrupted.
void watchInterrupts();

}  // namespace tervane::flash
