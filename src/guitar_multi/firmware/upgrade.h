// The upgrade run: writes the catalog's firmware to the device the monitor
// last saw connected, and reports through status and progress events only.
#pragma once

#include <chrono>

#include "shell.h"

namespace tervane::firmware {

// How long "UPDATED" waits after the final 100 %, so the page shows the full
// bar before it switches screens.
inline constexpr std::chrono::milliseconds kUpdatedDelay{300};

// One run, on the calling thread (the command starts a detached thread for
// it). Holds the active-device lock from start to end, so connect and
// disconnect events wait until the run has emitted its final status. Every
// outcome other than success ends with "FAILED_DEVICE_DISCONNECTED" for the
// device's variant; with no active device it only logs.
void firmwareUpgrade(const shell::ShellRef& window);

}  // namespace tervane::firmware
