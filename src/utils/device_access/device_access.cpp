#include "device_access.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "catalog.h"
#include "tervane/hid_name.h"

namespace tervane::device_access {

namespace {

// Opening for reading and writing, as the library opens a device.
int openErrorOf(const std::string& devnode) {
    errno = 0;
    std::FILE* file = std::fopen(devnode.c_str(), "r+b");
    if (!file)
        return errno;
    std::fclose(file);
    return 0;
}

}  // namespace

std::vector<BlockedDevice> scanBlocked(const std::string& classDir, const std::vector<VidPid>& ids,
                                       const std::function<int(const std::string&)>& openError) {
    namespace fs = std::filesystem;
    std::vector<BlockedDevice> blocked;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(classDir, ec)) {
        // <class>/hidrawN/device links to the hid device the node belongs to.
        const fs::path hid = fs::read_symlink(entry.path() / "device", ec);
        if (ec)
            continue;
        const auto name = parseHidDeviceName(hid.filename().string());
        if (!name)
            continue;
        bool listed = false;
        for (const VidPid& id : ids)
            listed = listed || (id.vendorId == name->vendorId && id.productId == name->productId);
        if (!listed)
            continue;
        const std::string devnode = "/dev/" + entry.path().filename().string();
        const int error = openError(devnode);
        if (error == EACCES || error == EPERM)
            blocked.push_back({devnode, name->vendorId, name->productId});
    }
    return blocked;
}

std::string permissionHint() {
    return "No permission to open the controller's HID device. Install the udev rules "
           "70-tervane.rules (the tervane-updater package does; from the source tree: "
           "sudo install -m 644 packaging/linux/70-tervane.rules /etc/udev/rules.d/ && "
           "sudo udevadm control --reload-rules && sudo udevadm trigger "
           "--subsystem-match=hidraw), then plug the controller in again.";
}

std::vector<BlockedDevice> blockedUpdateDevices() {
    std::vector<VidPid> ids;
    for (const firmware::Variant& v : firmware::variants())
        for (const firmware::IcEntry& chip : v.chips)
            ids.push_back({chip.vendorId, chip.productId});
    return scanBlocked("/sys/class/hidraw", ids, openErrorOf);
}

}  // namespace tervane::device_access
