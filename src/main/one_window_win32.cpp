// The device lock decides; a second copy finds the first window by its class
// and brings it to the foreground (the copy the user just started may).
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device_lock.h"
#include "logger.h"
#include "one_window.h"
#include "simulation.h"
#include "window_shell.h"

namespace tervane::window {
namespace {

const logging::Logger kLog("ui::shell");

// The copy that started an elevated one ends right after the elevation
// prompt has started it; this bounds the wait for its lock.
constexpr std::chrono::seconds kHandOverWait{30};

}  // namespace

void becomeTheOnlyWindow() {
    firmware::applySimulationFromEnvironment();
    if (!device_lock::wanted(firmware::simulatedDevices()))
        return;
    device_lock::DeviceLock* const lock = &holdTheDevices();
    if (lock->held())
        return;
    // The elevated copy of the USB flags reset: the lock comes to it as soon
    // as the copy that started it has ended.
    if (lock->holder().handingOver) {
        kLog.info("Waiting for the copy that started this one to hand over the devices");
        if (lock->waitFor(kHandOverWait)) {
            kLog.info("Took over the devices from the copy that started this one");
            return;
        }
    }
    if (const HWND first = FindWindowW(kMainWindowClass, nullptr)) {
        if (IsIconic(first))
            ShowWindow(first, SW_RESTORE);
        SetForegroundWindow(first);
        kLog.info("A window is already open: brought it forward");
        std::fflush(stdout);
        std::_Exit(0);
    }
    const std::string message = device_lock::anotherUpdaterMessage(lock->holder());
    std::fprintf(stderr, "tervane-updater: %s\n", message.c_str());
    std::fflush(stderr);
    showFatalMessage(message);
    std::_Exit(kExitLocked);
}

}  // namespace tervane::window
