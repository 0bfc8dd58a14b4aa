// Devices in update mode that are plugged in but that this process may not
// open, and what the user does about it. On Linux the hidraw nodes belong
// to root unless the udev rules give the logged-in user access; elsewhere
// there is nothing to report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tervane::device_access {

struct BlockedDevice {
    std::string devnode;  // "/dev/hidraw3"
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// Nodes of the catalog's update-mode ids that cannot be opened for lack of
// permission.
std::vector<BlockedDevice> blockedUpdateDevices();

// True when update-mode devices are present and every one of them is a
// simulated chip: on Linux a device user space made through uhid, on
// Windows one whose serial number is the simulator's
// (kSimulatedSerialPrefix). Nothing of the kind is a real controller then.
bool onlyKernelSimulatedUpdateDevices();

// One line for the user: the rules file and how to install it.
std::string permissionHint();

// The scan behind blockedUpdateDevices, over a hidraw class folder
// ("/sys/class/hidraw"), with `openError` giving the errno of opening a
// node for reading and writing (0 when it opens).
struct VidPid {
    std::uint16_t vendorId;
    std::uint16_t productId;
};
std::vector<BlockedDevice> scanBlocked(const std::string& classDir, const std::vector<VidPid>& ids,
                                       const std::function<int(const std::string&)>& openError);

// The check behind onlyKernelSimulatedUpdateDevices, over a hidraw class
// folder.
bool onlyVirtualDevices(const std::string& classDir, const std::vector<VidPid>& ids);

// The Windows check, over the serial numbers of the update-mode devices
// present (empty where a device has none).
bool onlySimulatedSerials(const std::vector<std::wstring>& serials);

#ifdef _WIN32
// The serial numbers of the present HID devices of the listed ids.
std::vector<std::wstring> serialsOf(const std::vector<VidPid>& ids);
#endif

}  // namespace tervane::device_access
