/*
 * Finds the HID devices that carry the catalog's ids and answers two questions: which of them this
 * process may not open, and whether those present are all simulated. Both hidraw checks start from
 * the same walk over a class folder, which matches resolved device names against the ids. One then
 * tries to open each node, the other looks at its place in the device tree. On Windows, serial
 * numbers decide the second question instead.
 */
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
    // Cleared so that a failure returns this fopen's errno and not one left by an earlier call.
    errno = 0;
    std::FILE* file = std::fopen(devnode.c_str(), "r+b");
    if (!file)
        return errno;
    std::fclose(file);
    return 0;
}

struct Node {
    std::string devnode;
    std::string hidPath;  // the hid device the node belongs to, resolved
    HidDeviceName name;
};

// The hidraw nodes of the listed ids. <class>/hidrawN is a link into the
// device tree and its "device" a relative link to the hid device the node
// belongs to ("../../../0003:2F24:0001.0001"): only the resolved path says
// where that device sits.
std::vector<Node> nodesOf(const std::string& classDir, const std::vector<VidPid>& ids) {
    namespace fs = std::filesystem;
    std::vector<Node> nodes;
    std::error_code ec;
    // With the error code overload a class folder that is missing gives an empty walk, hence no
    // nodes.
    for (const fs::directory_entry& entry : fs::directory_iterator(classDir, ec)) {
        const fs::path hid = fs::canonical(entry.path() / "device", ec);
        if (ec)
            continue;
        const auto name = parseHidDeviceName(hid.filename().string());
        if (!name)
            continue;
        for (const VidPid& id : ids) {
            if (id.vendorId == name->vendorId && id.productId == name->productId) {
                nodes.push_back({"/dev/" + entry.path().filename().string(), hid.string(), *name});
                // One match is enough: ids may repeat, and a node must be listed once.
                break;
            }
        }
    }
    return nodes;
}

std::vector<VidPid> catalogIds() {
    std::vector<VidPid> ids;
    for (const firmware::Variant& v : firmware::variants())
        for (const firmware::IcEntry& chip : v.chips)
            ids.push_back({chip.vendorId, chip.productId});
    return ids;
}

}  // namespace

std::vector<BlockedDevice> scanBlocked(const std::string& classDir, const std::vector<VidPid>& ids,
                                       const std::function<int(const std::string&)>& openError) {
    std::vector<BlockedDevice> blocked;
    for (const Node& node : nodesOf(classDir, ids)) {
        const int error = openError(node.devnode);
        // Other errors, such as ENOENT for a node just unplugged, are not about permission and go
        // unreported.
        if (error == EACCES || error == EPERM)
            blocked.push_back({node.devnode, node.name.vendorId, node.name.productId});
    }
    return blocked;
}

bool onlyVirtualDevices(const std::string& classDir, const std::vector<VidPid>& ids) {
    const std::vector<Node> nodes = nodesOf(classDir, ids);
    // A single node outside the uhid branch, say under a USB port, settles the answer as false.
    for (const Node& node : nodes)
        if (node.hidPath.find("/devices/virtual/misc/uhid/") == std::string::npos)
            return false;
    // No nodes at all must not count as "only simulated".
    return !nodes.empty();
}

bool onlySimulatedSerials(const std::vector<std::wstring>& serials) {
    // The prefix alone is not enough: something must follow it, so an empty serial also makes the
    // answer false.
    for (const std::wstring& serial : serials)
        if (serial.size() <= kSimulatedSerialPrefix.size() ||
            serial.compare(0, kSimulatedSerialPrefix.size(), kSimulatedSerialPrefix) != 0)
            return false;
    return !serials.empty();
}

bool onlyKernelSimulatedUpdateDevices() {
#ifdef _WIN32
    return onlySimulatedSerials(serialsOf(catalogIds()));
#else
    return onlyVirtualDevices("/sys/class/hidraw", catalogIds());
#endif
}

std::string permissionHint() {
    return "No permission to open the controller's HID device. Install the udev rules "
           "70-tervane.rules (the tervane-updater package does; from the source tree: "
           "sudo install -m 644 packaging/linux/70-tervane.rules /etc/udev/rules.d/ && "
           "sudo udevadm control --reload-rules && sudo udevadm trigger "
           "--subsystem-match=hidraw), then plug the controller in again.";
}

std::vector<BlockedDevice> blockedUpdateDevices() {
    return scanBlocked("/sys/class/hidraw", catalogIds(), openErrorOf);
}

}  // namespace tervane::device_access
