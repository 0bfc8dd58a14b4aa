// The interface view of hidraw nodes (identity, strings, paths) and the
// choice between the system's tree and a test's.
#include "hid/hidraw_system.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "tervane/hid_name.h"

namespace kvtapp::hid::hidraw {

// Turns the sysfs chain of a hidraw node into an interface record, and picks the device tree and
// node calls to use. describe finds the hid parent, has interfacePath build the path from
// directory names alone, then adds strings from the USB device or the hid device. The shared state
// is a pair of atomic test pointers, read again at each deviceTree or nodeOps call, where null
// selects the system's own object.
DeviceTree& udevTree();  // hidraw_udev.cpp
NodeOps& kernelOps();    // hidraw_udev.cpp

namespace {

std::atomic<DeviceTree*> g_testTree{nullptr};
std::atomic<NodeOps*> g_testOps{nullptr};

// Empty pieces are dropped, so a leading, doubled or trailing slash adds nothing: "/sys//a/" gives
// "sys" and "a".
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::size_t stop = end == std::string::npos ? path.size() : end;
        if (stop > start)
            parts.push_back(path.substr(start, stop - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return parts;
}

// The interface number in a USB interface's name ("1-2.4:1.0": bus-port
// path, then configuration.interface), or -1.
int usbInterfaceNumber(const std::string& name) {
    const std::size_t colon = name.find(':');
    const std::size_t dot = name.rfind('.');
    // The last dot must follow the colon: "1-2.4" has no colon and "1-2.4:1" has its dot in the
    // port path, so neither passes for an interface.
    if (colon == std::string::npos || dot == std::string::npos || dot < colon ||
        dot + 1 >= name.size())
        return -1;
    for (std::size_t i = dot + 1; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return -1;
    return std::atoi(name.c_str() + dot + 1);
}

// Sysfs strings are UTF-8; wchar_t holds UTF-32 here. A malformed sequence
// becomes U+FFFD.
std::wstring widen(const std::string& text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the number of continuation bytes, or -1 when it cannot start a
        // character. For C3 A9, extra is 1 and cp starts as 3, then (3 << 6) | 0x29 gives U+00E9.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        std::uint32_t cp = extra == 0 ? c : extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 7;
        // Checked before the loop reads ahead, so a sequence cut off by the end of the text counts
        // as malformed.
        bool ok = extra >= 0 && i + std::size_t(extra) < text.size() + (extra == 0 ? 1 : 0);
        for (int k = 1; ok && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + std::size_t(k)]);
            ok = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (!ok) {
            out.push_back(L'\xFFFD');
            // Only one byte is skipped, so decoding picks up again at the next valid lead byte.
            ++i;
            continue;
        }
        out.push_back(wchar_t(cp));
        i += 1 + std::size_t(extra);
    }
    return out;
}

// The first match is the nearest to the hidraw node; a null devtype accepts any. The pointer is
// into the chain and lasts only as long as it.
const SysNode* findNode(const SysChain& chain, const char* subsystem, const char* devtype) {
    for (const SysNode& node : chain)
        if (node.subsystem == subsystem && (!devtype || node.devtype == devtype))
            return &node;
    return nullptr;
}

// An empty value counts as missing, so callers see one form of "no string".
std::optional<std::wstring> valueOf(const std::map<std::string, std::string>& map,
                                    const char* key) {
    const auto it = map.find(key);
    if (it == map.end() || it->second.empty())
        return std::nullopt;
    return widen(it->second);
}

}  // namespace

std::optional<std::string> interfacePath(const std::string& syspath, const std::string& devnode) {
    const std::vector<std::string> parts = components(syspath);
    // The nearest hid device above the node, and what holds it.
    for (std::size_t i = parts.size(); i-- > 0;) {
        const auto hid = tervane::parseHidDeviceName(parts[i]);
        if (!hid)
            continue;
        char text[40];
        std::snprintf(text, sizeof text, "#vid_%04x&pid_%04x", unsigned(hid->vendorId),
                      unsigned(hid->productId));
        std::string path = devnode + text;
        // The USB interface is the directory directly above the hid device. Other buses, or a
        // parent not named like an interface, leave out "&mi_".
        const int iface = hid->bus == 0x0003 && i > 0 ? usbInterfaceNumber(parts[i - 1]) : -1;
        if (iface >= 0) {
            // The number is decimal in sysfs but hexadecimal here: interface 10 becomes "&mi_0a".
            std::snprintf(text, sizeof text, "&mi_%02x", unsigned(iface));
            path += text;
        }
        return path;
    }
    return std::nullopt;
}

// Without a '#', find gives npos and the whole text comes back, so a bare device node is accepted
// too.
std::string devnodeOf(const std::string& path) {
    return path.substr(0, path.find('#'));
}

std::optional<InterfaceInfo> describe(const SysChain& chain) {
    if (chain.empty())
        return std::nullopt;
    const SysNode& node = chain.front();
    const SysNode* hid = findNode(chain, "hid", nullptr);
    if (!hid)
        return std::nullopt;
    const auto name = tervane::parseHidDeviceName(hid->sysname);
    if (!name)
        return std::nullopt;
    InterfaceInfo info;
    info.devnode = "/dev/" + node.sysname;
    const auto path = interfacePath(node.syspath, info.devnode);
    if (!path)
        return std::nullopt;
    info.path = *path;
    info.hidSyspath = hid->syspath;
    info.bus = name->bus;
    info.vendorId = name->vendorId;
    info.productId = name->productId;
    // Read back from the path in base 16, so the number and the path cannot disagree: "&mi_0a"
    // gives 10.
    const std::size_t mi = info.path.find("&mi_");
    if (mi != std::string::npos)
        info.interfaceNumber = int(std::strtol(info.path.c_str() + mi + 4, nullptr, 16));
    // The bus is tested as well because a Bluetooth device can sit below a USB adapter, whose
    // strings are not its own. Hubs are also "usb_device" nodes, so it matters that findNode
    // returns the nearest.
    if (const SysNode* usb = findNode(chain, "usb", "usb_device"); usb && name->bus == 0x0003) {
        info.manufacturer = valueOf(usb->attributes, "manufacturer");
        info.product = valueOf(usb->attributes, "product");
        info.serialNumber = valueOf(usb->attributes, "serial");
        if (const auto it = usb->attributes.find("bcdDevice"); it != usb->attributes.end())
            info.versionNumber = std::uint16_t(std::strtoul(it->second.c_str(), nullptr, 16));
    } else {
        // Bluetooth, I2C, uhid: the kernel's name and unique id of the device.
        info.product = valueOf(hid->properties, "HID_NAME");
        info.serialNumber = valueOf(hid->properties, "HID_UNIQ");
    }
    return info;
}

DeviceTree& deviceTree() {
    DeviceTree* test = g_testTree.load();
    return test ? *test : udevTree();
}

NodeOps& nodeOps() {
    NodeOps* test = g_testOps.load();
    return test ? *test : kernelOps();
}

// The objects are not owned and must outlive their use. Null for either one brings back the
// system's.
void useSystemForTests(DeviceTree* tree, NodeOps* ops) {
    g_testTree.store(tree);
    g_testOps.store(ops);
}

}  // namespace kvtapp::hid::hidraw
