// The commands. Each returns its exit code (exit_codes.h). With --json
// (json_lines.h) they write JSON lines; finish() adds the result line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "session.h"

namespace tervane::flash {

struct ListOptions {
    double waitSeconds = 1;
};
int runList(Session& session, const ListOptions& options);

struct FlashOptions {
    std::string variant;  // empty: the device found decides
    double waitSeconds = 30;
    int retries = 0;  // runs after a failed one, each once the device is back
};
int runFlash(Session& session, const FlashOptions& options);

int runCheck(Session& session);

struct HistoryOptions {
    std::size_t limit = 20;  // the newest runs shown
};
// The update history as a table, newest last. Needs no device or library.
int runHistory(const HistoryOptions& options);

// reportFile: where an elevated copy leaves its line for the copy that
// started it (empty: nowhere).
int runPrepare(const std::string& reportFile);

// Update-mode devices present that this process may not open (Linux hidraw
// permissions): one "found, no permission" line each, then the hint naming
// the udev rules on the error stream. Nothing with simulated devices.
void listBlocked();

// Waits until no device event has come for a moment (or a few seconds have
// passed): a device in update mode may be reported by several managers, one
// after another.
void settle(TerminalShell& shell);

// A --wait value as a duration.
Clock::duration waitDuration(double seconds);

// When a --wait of `seconds` begun now ends: never before the library's
// start-up search has had its time (kStartupSearch from the start of the
// process), so that --wait 0 finds a device that was plugged in already.
inline constexpr auto kStartupSearch = std::chrono::seconds(2);
Clock::time_point waitDeadline(double seconds);

// Waits for a reported device until `deadline`; past it, once more until
// the library's traffic has settled, for a report still on its way.
bool waitForReport(TerminalShell& shell, const std::function<bool(const DeviceState&)>& reported,
                   Clock::time_point deadline);

}  // namespace tervane::flash
