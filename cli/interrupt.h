// Ctrl-C, SIGTERM and SIGHUP. Before blocks are being written they stop the
// program at once; while they are, stopping would leave the controller in
// update mode with part of an image, so the first one only warns and a
// second one within a few seconds stops anyway. A stop during an update run
// still leaves the run's history line (result "stopped"), the --json result
// line and the log's exit line.
#pragma once

#include <mutex>
#include <optional>

#include "terminal_shell.h"

namespace tervane::flash {

inline constexpr const char* kInterruptWarning =
    "Stopping now leaves the controller in update mode. Press Ctrl-C again within 3 s to stop "
    "anyway.";
inline constexpr const char* kSignalWarning =
    "Stopping now leaves the controller in update mode. Send the signal again within 3 s to stop "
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

// Once, before the update library starts any thread: Ctrl-C, SIGTERM and
// SIGHUP go to the guard from now on (a signal the process was started with
// ignored stays ignored). A stop ends the process with the signal's exit
// code (130, 143, 129).
void watchInterrupts();

}  // namespace tervane::flash
