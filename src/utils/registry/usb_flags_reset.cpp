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

void resetUsbFlags(UsbFlagsSystem& system) {
    for (const std::wstring_view key : kUsbFlagsKeys) {
        // Asked again for every key: a refused prompt leads to a new one for
        // the next key.
        if (isElevated(system)) {
            if (const long error = system.openUsbFlagsKey(); error != 0) {
                kLog.error("Failed to open usbflags registry key: " + describe(system, error));
                continue;
            }
            if (const long error = system.deleteTree(key); error != 0)
                kLog.error("Failed to delete registry key: " + describe(system, error));
            system.closeUsbFlagsKey();
            continue;
        }

        const std::wstring path = system.executablePath();
        if (path.empty()) {
            kLog.error("Failed to get current executable path");
            continue;
        }
        const std::intptr_t result = system.shellExecuteRunas(path);
        if (result > 32) {
            // The elevated copy carries on from its own home page.
            system.exitProcess(0);
            return;
        }
        kLog.error("ShellExecuteW failed with error code: " + std::to_string(result));
    }
}

}  // namespace tervane::registry
