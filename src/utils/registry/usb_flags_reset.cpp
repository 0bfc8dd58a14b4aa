#include <string>

#include "logger.h"
#include "usb_flags.h"

namespace tervane::registry {
namespace {

const logging::Logger kLog("ui::utils::registry::windows_impl");

std::string describe(UsbFlagsSystem& system, long code) {
    return system.errorText(code) + " (" + std::to_string(code) + ")";
}

bool isElevated(UsbFlagsSystem& system) {
    switch (system.elevation()) {
        case Elevation::elevated:
            return true;
        case Elevation::notElevated:
            return false;
        case Elevation::tokenOpenFailed:
            kLog.error("OpenProcessToken failed");
            return false;
        case Elevation::tokenQueryFailed:
            kLog.error("GetTokenInformation failed");
            return false;
    }
    return false;
}

}  // namespace

void resetUsbFlags(UsbFlagsSystem& system, ElevationPrompt& prompt) {
    if (isElevated(system)) {
        for (const std::wstring_view key : kUsbFlagsKeys) {
            if (const long error = system.openUsbFlagsKey(); error != 0) {
                kLog.error("Failed to open usbflags registry key: " + describe(system, error));
                continue;
            }
            if (const long error = system.deleteTree(key); error != 0)
                kLog.error("Failed to delete registry key: " + describe(system, error));
            system.closeUsbFlagsKey();
        }
        return;
    }
    // One prompt clears every key (the elevated copy does the work), and a
    // program start asks once: a refused prompt is not put in front of the
    // user again each time the home screen shows.
    if (prompt.asked)
        return;
    const std::wstring path = system.executablePath();
    if (path.empty()) {
        kLog.error("Failed to get current executable path");
        return;
    }
    prompt.asked = true;
    const std::intptr_t result = system.shellExecuteRunas(path);
    if (result > 32) {
        // The elevated copy carries on from its own home page.
        system.exitProcess(0);
        return;
    }
    if (result == kPromptRefused)
        kLog.error(
            "The administrator prompt was refused: the USB settings Windows keeps for the "
            "controllers stay as they are, and the program carries on");
    else
        kLog.error("ShellExecuteW failed with error code: " + std::to_string(result));
}

}  // namespace tervane::registry
