// What the Linux backend needs from the system, as two small seams so that
// tests can stand in for the kernel: the device tree as libudev shows it,
// and the calls on a hidraw node other than plain read, poll and close
// (open, write, whose count a test can make short, and the hidraw ioctls).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvtapp::hid::hidraw {

// One device of the sysfs tree.
struct SysNode {
    std::string syspath;
    std::string sysname;
    std::string subsystem;  // "hidraw", "hid", "usb", ...
    std::string devtype;    // "usb_interface" / "usb_device" for usb nodes
    // The uevent properties and sysfs attributes the backend reads (HID_NAME,
    // HID_UNIQ; manufacturer, product, serial, bcdDevice).
    std::map<std::string, std::string> properties;
    std::map<std::string, std::string> attributes;
};

// A hidraw node first, then its parents up to the root.
using SysChain = std::vector<SysNode>;

// A hidraw node that came or went.
struct TreeNotice {
    std::string syspath;
    std::string devnode;
    bool arrived = false;
};

class TreeMonitor {
public:
    virtual ~TreeMonitor() = default;
    // Readable when a notice waits.
    virtual int fd() const = 0;
    // The next hidraw arrival or removal, nothing for any other event.
    virtual std::optional<TreeNotice> receive() = 0;
};

class DeviceTree {
public:
    virtual ~DeviceTree() = default;
    // The hidraw nodes present, in the system's order.
    virtual std::vector<SysChain> hidrawDevices() = 0;
    // One hidraw node by its name ("hidraw3").
    virtual std::optional<SysChain> hidrawDevice(const std::string& sysname) = 0;
    // The report descriptor the kernel keeps for a hid device (readable
    // without access to the node).
    virtual std::optional<std::vector<std::uint8_t>> reportDescriptor(
        const std::string& hidSyspath) = 0;
    // Null when no monitor can be made.
    virtual std::unique_ptr<TreeMonitor> openMonitor() = 0;
};

// Results are as the system calls give them, with -errno for a failure.
class NodeOps {
public:
    virtual ~NodeOps() = default;
    virtual int open(const std::string& devnode, int flags) = 0;
    // The bytes taken, which may be fewer than `size`.
    virtual long write(int fd, const void* data, std::size_t size) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
};

// What the Windows layer calls an interface: a hidraw node with the
// identity and strings of the device behind it.
struct InterfaceInfo {
    std::string path;  // interfacePath() of the node
    std::string devnode;
    std::string hidSyspath;  // the hid device the node belongs to
    std::uint16_t bus = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t versionNumber = 0;  // bcdDevice of a USB device, else 0
    int interfaceNumber = -1;         // USB interface number, else -1
    std::optional<std::wstring> manufacturer;
    std::optional<std::wstring> product;
    std::optional<std::wstring> serialNumber;
};

// The interface of a hidraw node, or nothing when the node has no hid
// parent with a readable name.
std::optional<InterfaceInfo> describe(const SysChain& chain);

// The interface path of a node, made from its sysfs path and device node
// alone, so that a removal (whose attributes are gone) names the node as
// its arrival did: "/dev/hidraw3#vid_2f24&pid_0001&mi_00". The ids are
// lower-case hexadecimal as in Windows interface paths, so the library's
// device keys match them; "&mi_" follows for a USB interface.
std::optional<std::string> interfacePath(const std::string& syspath, const std::string& devnode);

// The device node an interface path names (its text before '#').
std::string devnodeOf(const std::string& path);

// The system's tree and node calls (libudev and the kernel), or what a test
// put in their place before the backend was first used.
DeviceTree& deviceTree();
NodeOps& nodeOps();
void useSystemForTests(DeviceTree* tree, NodeOps* ops);

}  // namespace kvtapp::hid::hidraw
