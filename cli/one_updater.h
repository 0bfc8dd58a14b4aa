// One Tervane program at a time on real devices (device_lock.h).
#pragma once

namespace tervane::flash {

// For "list" and "flash": takes the device lock until the process ends, or,
// while another Tervane program holds it, says which and ends with exit
// code 5 before anything touches a device. Simulated devices take none.
void holdDevicesOrExit();

}  // namespace tervane::flash
