// The upgrade run: writes the catalog's firmware to the device the monitor
// last saw connected, and reports through status and progress events only.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "shell.h"

namespace tervane::firmware {

// How long "UPDATED" waits after the final 100 %, so the page shows the full
// bar before it switches screens.
inline constexpr std::chrono::milliseconds kUpdatedDelay{300};

// What the front end knows about a run, for its line in the update history.
struct RunContext {
    std::string_view frontEnd = "tervane-updater";
    // Earlier runs of this command that failed and were tried again.
    int retry = 0;
};

// One run, on the calling thread (the command starts a detached thread for
// it), on the device last reported of `kind` ("xbox", "ps_dongle"...: the
// page's kind), or of any kind when `kind` is empty. Holds the active-device
// lock from start to end, so connect and disconnect events wait until the
// run has emitted its final status. Every outcome other than success ends
// with "FAILED_DEVICE_DISCONNECTED" for the device's variant; with no device
// of that kind it only logs. Once flashing has begun the device is spent: a
// second run finds no device until the library reports it again.
// Returns the library's result code (4: success), or nothing when the
// library was not asked to update anything (no device of that kind, or
// development firmware and a real device). The window needs only the
// events; a caller that reports the outcome itself takes it from here.
// Every run the library was asked for leaves one line in the update history
// (history.h), its chips' outcomes from the library's chip trace
// (chip_trace.h): a chip before the first one the run began was not seen in
// update mode by this run and is recorded as assumed updated before, never as
// updated; without the trace a failed run's chips are "unknown".
std::optional<int> firmwareUpgrade(const shell::ShellRef& window, std::string_view kind = {},
                                   const RunContext& context = {});

// Writes the history line of the run the library is working on, as
// "stopped", when the process is about to end before the run returns; the
// run then writes none. False when no run is open.
bool recordStoppedRun();

// Whether the program's images may go to the update-mode devices present
// now: release images always; development images only to simulated devices
// (the library's own, or chips made through uhid with no real update-mode
// device beside them). The run asks it before anything is written; a front
// end may ask once it has found the device, to say why it stops.
bool imagesMayBeWritten();

}  // namespace tervane::firmware
