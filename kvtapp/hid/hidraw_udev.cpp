// The system's side of the hidraw seams: libudev for the device tree and
// its monitor, the kernel for opening nodes and the hidraw ioctls.
#include <fcntl.h>
#include <libudev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "hid/hidraw_system.h"

namespace kvtapp::hid::hidraw {

namespace {

// What is read of each node on the way up; anything missing is left out.
constexpr const char* kProperties[] = {"HID_NAME", "HID_UNIQ"};
// describe looks these up by the same spellings, so a key changed here must change there too.
constexpr const char* kUsbAttributes[] = {"manufacturer", "product", "serial", "bcdDevice"};

// libudev returns null for a missing value, and a std::string must not be built from null.
std::string text(const char* value) {
    return value ? value : "";
}

// The strings are copied, so the chain outlives the device, which the caller still has to unref.
// The node itself goes in first, as describe relies on chain.front().
SysChain chainOf(udev_device* device) {
    SysChain chain;
    // Parents belong to the child: they are not referenced separately.
    for (udev_device* d = device; d != nullptr; d = udev_device_get_parent(d)) {
        SysNode node;
        node.syspath = text(udev_device_get_syspath(d));
        node.sysname = text(udev_device_get_sysname(d));
        node.subsystem = text(udev_device_get_subsystem(d));
        node.devtype = text(udev_device_get_devtype(d));
        for (const char* key : kProperties)
            if (const char* value = udev_device_get_property_value(d, key))
                node.properties[key] = value;
        // The strings belong to the whole USB device, not to its interfaces, so "usb_interface"
        // nodes are passed over.
        if (node.subsystem == "usb" && node.devtype == "usb_device")
            for (const char* key : kUsbAttributes)
                if (const char* value = udev_device_get_sysattr_value(d, key))
                    node.attributes[key] = value;
        chain.push_back(std::move(node));
    }
    return chain;
}

class UdevMonitor final : public TreeMonitor {
public:
    // Takes over the caller's references to both objects; the destructor releases them.
    UdevMonitor(udev* context, udev_monitor* monitor) : udev_(context), monitor_(monitor) {}
    ~UdevMonitor() override {
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }
    // The descriptor belongs to the monitor and closes with it, so callers may poll it but must
    // not close it.
    int fd() const override { return udev_monitor_get_fd(monitor_); }
    // An empty result can also mean an event of another kind was consumed, such as "change", so it
    // does not prove that the queue is empty.
    std::optional<TreeNotice> receive() override {
        udev_device* device = udev_monitor_receive_device(monitor_);
        if (!device)
            return std::nullopt;
        std::optional<TreeNotice> notice;
        const std::string action = text(udev_device_get_action(device));
        if (action == "add" || action == "remove") {
            notice = TreeNotice{text(udev_device_get_syspath(device)),
                                text(udev_device_get_devnode(device)), action == "add"};
            // Same form as describe builds, so interfacePath gives a removal the path its arrival
            // had. This has to come before the unref, which may free the name.
            if (notice->devnode.empty())
                notice->devnode = "/dev/" + text(udev_device_get_sysname(device));
        }
        udev_device_unref(device);
        return notice;
    }

private:
    udev* udev_;
    udev_monitor* monitor_;
};

// Holds no state: each udev call makes its own context and releases it before returning, except
// openMonitor, which passes it on to the monitor.
class UdevTree final : public DeviceTree {
public:
    std::vector<SysChain> hidrawDevices() override {
        std::vector<SysChain> list;
        udev* context = udev_new();
        // A failure here looks the same to the caller as a system without hidraw nodes.
        if (!context)
            return list;
        udev_enumerate* enumerate = udev_enumerate_new(context);
        if (enumerate) {
            // The match must be added before the scan, which applies it.
            udev_enumerate_add_match_subsystem(enumerate, "hidraw");
            udev_enumerate_scan_devices(enumerate);
            udev_list_entry* entry = nullptr;
            udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
                udev_device* device =
                    udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
                if (!device)
                    continue;  // gone meanwhile
                list.push_back(chainOf(device));
                udev_device_unref(device);
            }
            // Released only after the loop, since the list entries and their names belong to it.
            udev_enumerate_unref(enumerate);
        }
        udev_unref(context);
        return list;
    }

    std::optional<SysChain> hidrawDevice(const std::string& sysname) override {
        udev* context = udev_new();
        if (!context)
            return std::nullopt;
        std::optional<SysChain> chain;
        if (udev_device* device =
                udev_device_new_from_subsystem_sysname(context, "hidraw", sysname.c_str())) {
            chain = chainOf(device);
            udev_device_unref(device);
        }
        udev_unref(context);
        return chain;
    }

    std::optional<std::vector<std::uint8_t>> reportDescriptor(
        const std::string& hidSyspath) override {
        // The path must be that of the hid device (InterfaceInfo::hidSyspath), not of the hidraw
        // node below it. A file that opens but is empty gives an empty vector, not nullopt.
        std::ifstream file(hidSyspath + "/report_descriptor", std::ios::binary);
        if (!file)
            return std::nullopt;
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
    }

    std::unique_ptr<TreeMonitor> openMonitor() override {
        udev* context = udev_new();
        if (!context)
            return nullptr;
        // Events after udev has handled them (so the rules' access is in
        // place) when udev runs; straight from the kernel where it does not
        // (containers, early boot).
        const bool udevRuns = ::access("/run/udev/control", F_OK) == 0;
        udev_monitor* monitor =
            udev_monitor_new_from_netlink(context, udevRuns ? "udev" : "kernel");
        // The filter is set before receiving starts, so events of other subsystems do not get
        // queued first. The null test has to stay in front of the calls that use the monitor.
        if (!monitor ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            if (monitor)
                udev_monitor_unref(monitor);
            udev_unref(context);
            return nullptr;
        }
        // Both references now belong to the UdevMonitor, so the context is not released here.
        return std::make_unique<UdevMonitor>(context, monitor);
    }
};

class KernelOps final : public NodeOps {
public:
    int open(const std::string& devnode, int flags) override {
        // The leading :: is needed: a plain open would pick this member and recurse without end.
        // The same holds for write and ioctl below.
        const int fd = ::open(devnode.c_str(), flags);
        // errno is read at once, before another call can change it; a denied open returns -EACCES.
        return fd < 0 ? -errno : fd;
    }
    long write(int fd, const void* data, std::size_t size) override {
        const ssize_t n = ::write(fd, data, size);
        // A short count is returned as it is and an interrupted write as -EINTR; nothing is
        // retried here.
        return n < 0 ? -errno : long(n);
    }
    int ioctl(int fd, unsigned long request, void* argument) override {
        const int result = ::ioctl(fd, request, argument);
        // Results of zero or more pass through unchanged, because some hidraw ioctls return a
        // length.
        return result < 0 ? -errno : result;
    }
};

}  // namespace

DeviceTree& udevTree() {
    // Made on first use, with thread-safe initialization, and deliberately not deleted, so the
    // reference stays valid even while other statics are destroyed at exit.
    static UdevTree* const tree = new UdevTree();
    return *tree;
}

NodeOps& kernelOps() {
    static KernelOps* const ops = new KernelOps();
    return *ops;
}

}  // namespace kvtapp::hid::hidraw
