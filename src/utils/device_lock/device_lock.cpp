/*
 * Decides from the kind of device and the environment whether the lock applies, and words the
 * refusals shown to the user.
 */
#include <cstdlib>

#include "device_lock.h"

namespace tervane::device_lock {

bool wanted(bool simulatedDevices) {
    const char* testFolder = std::getenv("TERVANE_LOCK_DIR");
    // An empty TERVANE_LOCK_DIR counts as unset; real devices need the lock whatever it holds.
    return !simulatedDevices || (testFolder != nullptr && *testFolder != '\0');
}

std::string unusableLockMessage(const std::string& lock, const std::string& why) {
    return "The device lock " + lock + " cannot be used: " + why +
           ". Without it two updaters could write to one device at once, so nothing is done; "
           "remove it (or have the machine's administrator do it) and try again.";
}

std::string anotherUpdaterMessage(const Holder& holder) {
    // A problem means there is no holder to name, so its sentence replaces the usual one.
    if (!holder.problem.empty())
        return holder.problem;
    std::string message = "Another Tervane updater is running";
    if (!holder.program.empty())
        message += " (" + holder.program + ", pid " + std::to_string(holder.pid) + ")";
    return message + ": close it first.";
}

}  // namespace tervane::device_lock
