#include "one_updater.h"

#include <cstdio>

#include "device_lock.h"
#include "exit_codes.h"
#include "session.h"
#include "simulation.h"

namespace tervane::flash {

void holdDevicesOrExit() {
    firmware::applySimulationFromEnvironment();
    if (!device_lock::wanted(firmware::simulatedDevices()))
        return;
    // Held until the process ends; the system lets go of it then.
    static auto* const lock = new device_lock::DeviceLock("tervane-flash");
    if (lock->held())
        return;
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", device_lock::anotherUpdaterMessage(lock->holder()).c_str());
    finish(kExitLocked);
}

}  // namespace tervane::flash
