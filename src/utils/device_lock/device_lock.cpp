#include <cstdlib>

#include "device_lock.h"

namespace tervane::device_lock {

bool wanted(bool simulatedDevices) {
    const char* testFolder = std::getenv("TERVANE_LOCK_DIR");
    return !simulatedDevices || (testFolder != nullptr && *testFolder != '\0');
}

std::string anotherUpdaterMessage(const Holder& holder) {
    std::string message = "Another Tervane updater is running";
    if (!holder.program.empty())
        message += " (" + holder.program + ", pid " + std::to_string(holder.pid) + ")";
    return message + ": close it first.";
}

}  // namespace tervane::device_lock
