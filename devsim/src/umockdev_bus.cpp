// What umockdev 0.17.16 does, and how this bus lives with it:
// - A device node exists only for devices added from a device description
//   (umockdev_testbed_add_from_string, an "N:" line); it is a pty whose
//   master the testbed keeps. Adding a description sends each device's add
//   uevent right after the device (and its node) exist, so the ioctl
//   handler is attached before the description is added.
// - Uevents are sent by looking the device up through libudev in this
//   process: a remove uevent goes out while the device is still in the tree,
//   and the process must run under the preload.
// - A removed device's pty stays open and its node name stays taken (the
//   testbed asserts when a name comes back). This bus closes the master
//   itself, so that the host's reads see the hang-up (EIO, POLLHUP) as on
//   an unplugged hidraw node, drops the testbed's pty map entry (a later pty
//   of the same number would otherwise abort the testbed), and never gives
//   a node name twice.
// - The preload does not intercept poll(), and a pty keeps no report
//   boundaries, where a hidraw node hands out one report per read: a host
//   reading more than a report's length at a time (Wine's winebus reads up
//   to 1,024 bytes and takes each read as one report) would get several in
//   one. So the bus answers each of the host's reads itself (the node's
//   handle-read) with one report, or EAGAIN when it has none, and the pty
//   carries only a doorbell: a byte there while reports wait, so that the
//   host's poll() wakes; the bus takes it back (on a slave end of its own)
//   when none is left. What the host writes is cut here into reports of the
//   output length.
// - Every read and write on a node with an ioctl handler goes to the
//   testbed's worker thread first and comes back to the program (which then
//   makes the call itself) when the handler leaves it alone: a few socket
//   round trips per report, which a busy machine makes slow.
// - Ioctl handlers run on the testbed's worker thread, one request at a
//   time for every node; a device that blocks a control transfer holds the
//   other nodes' ioctls meanwhile.
// - As on the uhid bus, the host's read time-outs are not seen here, so a
//   hung chip (fault point "hang") is never told that the host gave up
//   (DeviceBehaviour::onReadTimedOut): with replug= it does not power-cycle.
#include "devsim/umockdev_bus.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "devsim/report_descriptor.h"
#include "kernel_bus.h"

namespace devsim {

namespace {

using kvtapp::hid::DeviceBehaviour;
using kvtapp::hid::VirtualDeviceSpec;

// hidraw's character device major on a typical kernel; only stat() sees it.
constexpr int kHidrawMajor = 241;
constexpr const char* kUhidParent = "/devices/virtual/misc/uhid";
// From a device's remove uevents to its node's hang-up and the next device
// (see UmockdevBus::unplug).
constexpr auto kRemovalSettle = std::chrono::milliseconds(400);
// How long an unplug waits beyond that for the hosts to close the node.
constexpr auto kHostCloseLimit = std::chrono::seconds(3);

std::string hex4(unsigned value, bool upper) {
    char text[8];
    std::snprintf(text, sizeof text, upper ? "%04X" : "%04x", value & 0xFFFF);
    return text;
}

std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char pair[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", unsigned(b));
        out += pair;
    }
    return out;
}

// A value of a device description line: one line, backslashes doubled.
std::string lineValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c != '\n')
            out.push_back(c);
    }
    return out;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

class UmockdevDevice final : public KernelDevice {
public:
    UmockdevDevice(VirtualDeviceSpec spec, std::shared_ptr<DeviceBehaviour> behaviour,
                   std::string path, std::function<void(const std::string&)> unplugMe)
        : KernelDevice(std::move(path), std::move(unplugMe)),
          spec_(std::move(spec)),
          behaviour_(std::move(behaviour)) {}

    ~UmockdevDevice() override { stop(); }

    // Serves the node's pty from now on (the master, which this device now
    // owns and closes; the slave `ptyName`, opened here to see what the host
    // has not read yet).
    bool start(int master, const std::string& ptyName) {
        master_ = master;
        // Past the preload (raw system calls): it takes the node's pty for
        // the node and would send our FIONREAD to the node's ioctl handler.
        slave_ = int(::syscall(SYS_openat, AT_FDCWD, ptyName.c_str(),
                               O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0 || slave_ < 0)
            return false;
        reader_ = std::thread([this] { serve(); });
        return true;
    }

    // Until no host holds the node open (the master sees the hang-up of the
    // slave end), or `limit` has passed: this bus lets go of its own hold
    // first.
    void waitForHostsToClose(std::chrono::milliseconds limit) {
        int master = -1;
        {
            std::lock_guard lock(writeMutex_);
            if (slave_ >= 0)
                ::close(slave_);
            slave_ = -1;
            master = master_;
        }
        if (master < 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Polled: the reader polls the same master for input meanwhile.
            pollfd hangUp{master, 0, 0};
            if (::poll(&hangUp, 1, 0) > 0 && (hangUp.revents & POLLHUP))
                break;
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The node goes: the reader stops and the master closes, so the host
    // sees a hang-up.
    void stop() {
        gone_ = true;
        wake();
        if (reader_.joinable()) {
            if (reader_.get_id() == std::this_thread::get_id())
                reader_.detach();
            else
                reader_.join();
        }
        std::lock_guard lock(writeMutex_);
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
        if (slave_ >= 0)
            ::close(slave_);
        slave_ = -1;
        if (wake_ >= 0)
            ::close(wake_);
        wake_ = -1;
        input_.clear();
    }

    void queueInput(std::vector<std::uint8_t> report) override {
        if (report.empty() || gone_)
            return;
        // The wire carries no id for a device that numbers no reports.
        if (spec_.outputValueCapReportId == 0)
            report.erase(report.begin());
        std::lock_guard lock(writeMutex_);
        input_.push_back(std::move(report));
        ringDoorbell();
    }
    const VirtualDeviceSpec& spec() const { return spec_; }

    // One read of the host (on the testbed's worker thread): the oldest
    // report, or EAGAIN. A node gone: the host reads the hung-up pty itself.
    bool read(UMockdevIoctlClient* client) {
        std::lock_guard lock(writeMutex_);
        if (gone_ || master_ < 0)
            return false;
        UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
        if (input_.empty() || !buffer) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
        } else {
            const std::vector<std::uint8_t>& report = input_.front();
            const std::size_t n = std::min<std::size_t>(report.size(), buffer->data_len);
            std::memcpy(buffer->data, report.data(), n);
            input_.pop_front();
            umockdev_ioctl_client_complete(client, long(n), 0);
        }
        ringDoorbell();
        return true;
    }

    // One hidraw ioctl of the host, on the testbed's worker thread.
    void ioctl(UMockdevIoctlClient* client) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        if (gone_) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        const std::size_t size = _IOC_SIZE(request);
        GError* error = nullptr;
        UMockdevIoctlData* data = size == 0
                                      ? nullptr
                                      : umockdev_ioctl_data_resolve(
                                            umockdev_ioctl_client_get_arg(client), 0, size, &error);
        if (error)
            g_error_free(error);
        if (!data || data->data_len < int(size)) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            if (data)
                g_object_unref(data);
            return;
        }
        int errorCode = 0;
        const long result = answer(request, data->data, size, &errorCode);
        umockdev_ioctl_client_complete(client, result, errorCode);
        g_object_unref(data);
    }

private:
    // The kernel's answer to one ioctl: the result, with *error set when -1.
    long answer(unsigned long request, std::uint8_t* bytes, std::size_t size, int* error) {
        if (request == HIDIOCGRAWINFO) {
            hidraw_devinfo info{};
            info.bustype = 0x03;  // BUS_USB, for the uhid shape too (as the uhid bus)
            info.vendor = std::int16_t(spec_.vendorId);
            info.product = std::int16_t(spec_.productId);
            std::memcpy(bytes, &info, sizeof info);
            return 0;
        }
        const std::vector<std::uint8_t> descriptor = reportDescriptorFor(spec_);
        if (request == HIDIOCGRDESCSIZE) {
            const int length = int(descriptor.size());
            std::memcpy(bytes, &length, sizeof length);
            return 0;
        }
        if (request == HIDIOCGRDESC) {
            std::uint32_t wanted = 0;
            std::memcpy(&wanted, bytes, sizeof wanted);
            if (wanted > HID_MAX_DESCRIPTOR_SIZE) {
                *error = EINVAL;
                return -1;
            }
            std::memcpy(bytes + sizeof wanted, descriptor.data(),
                        std::min<std::size_t>(wanted, descriptor.size()));
            return 0;
        }
        if (_IOC_TYPE(request) != 'H') {
            *error = ENOTTY;
            return -1;
        }
        // Control transfers: the buffer holds the report id first.
        std::lock_guard lock(callMutex_);
        bool ok = false;
        std::size_t length = size;
        switch (_IOC_NR(request)) {
            case _IOC_NR(HIDIOCSFEATURE(0)):
                ok = behaviour_->onSetFeature(bytes, size, *this);
                break;
            case _IOC_NR(HIDIOCGFEATURE(0)):
                length = std::min<std::size_t>(size, spec_.featureReportLength);
                ok = length > 0 && behaviour_->onGetFeature(bytes, length, *this);
                break;
            case _IOC_NR(HIDIOCSOUTPUT(0)):
                ok = behaviour_->onSetOutputReport(bytes, size, *this);
                break;
            case _IOC_NR(HIDIOCGINPUT(0)):
                length = std::min<std::size_t>(size, spec_.inputReportLength);
                ok = length > 0 && behaviour_->onGetInputReport(bytes, length, *this);
                break;
            default:
                *error = ENOTTY;
                return -1;
        }
        if (!ok) {
            *error = EPIPE;  // a stalled control transfer
            return -1;
        }
        return long(length);
    }

    void wake() {
        if (wake_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
        }
    }

    // Under writeMutex_: a byte in the pty while reports wait, none once
    // they are all read (another byte is harmless: the host's read is
    // answered here either way).
    void ringDoorbell() {
        if (master_ < 0)
            return;
        int left = 0;
        if (::syscall(SYS_ioctl, slave_, FIONREAD, &left) != 0)
            return;
        if (!input_.empty() && left == 0) {
            const std::uint8_t bell = 0;
            writeAll(master_, &bell, 1);
        } else if (input_.empty() && left > 0) {
            std::uint8_t drain[64];
            while (::syscall(SYS_read, slave_, drain, sizeof drain) > 0) {
            }
        }
    }

    // A rebooting chip's last answers reach the host before it leaves, for
    // as long as the host reads them.
    void beforeLeaving() override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(writeMutex_);
                if (input_.empty())
                    return;
            }
            pollfd wakeUp{wake_, POLLIN, 0};
            if (::poll(&wakeUp, 1, 1) > 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto n = ::read(wake_, &count, sizeof count);
            }
        }
    }

    // What the host writes, cut into reports of the output length (report
    // id first, as the backend writes them); input reports as the host reads
    // them.
    void serve() {
        const std::size_t reportLength = spec_.outputReportLength;
        std::vector<std::uint8_t> pending;
        std::uint8_t chunk[4096];
        while (!gone_) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
            const int n = ::poll(fds, 2, 50);
            if (n < 0 && errno != EINTR)
                return;
            if (gone_)
                return;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto got = ::read(wake_, &count, sizeof count);
            }
            if (fds[0].revents & POLLIN) {
                const ssize_t got = ::read(master_, chunk, sizeof chunk);
                if (got > 0)
                    pending.insert(pending.end(), chunk, chunk + got);
            } else if (fds[0].revents != 0) {
                // Nobody holds the node open (it is leaving): nothing to
                // read until somebody opens it.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            {
                // A doorbell that reached the pty after its reports were
                // read.
                std::lock_guard lock(writeMutex_);
                ringDoorbell();
            }
            while (reportLength > 0 && pending.size() >= reportLength) {
                std::lock_guard lock(callMutex_);
                behaviour_->onWrite(pending.data(), reportLength, *this);
                pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(reportLength));
            }
            if (leaveIfAsked())
                return;
        }
    }

    const VirtualDeviceSpec spec_;
    const std::shared_ptr<DeviceBehaviour> behaviour_;
    std::mutex callMutex_;   // one behaviour call at a time (reader and ioctls)
    std::mutex writeMutex_;  // the master, the slave and input_
    int master_ = -1;
    int slave_ = -1;  // this bus's own hold on the node's pty
    int wake_ = -1;   // the reader's wake-up: stop, or a read of the host
    std::deque<std::vector<std::uint8_t>> input_;  // input reports not read yet
    std::thread reader_;
};

// The ioctl handler's hold on its device: the handler outlives the node
// while the host keeps the node open.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    (*static_cast<std::shared_ptr<UmockdevDevice>*>(data))->ioctl(client);
    return TRUE;
}

gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    return (*static_cast<std::shared_ptr<UmockdevDevice>*>(data))->read(client);
}

void releaseDevice(gpointer data, GClosure*) {
    delete static_cast<std::shared_ptr<UmockdevDevice>*>(data);
}

struct Plugged {
    std::shared_ptr<UmockdevDevice> device;
    std::string devnode;                // "/dev/hidraw3"
    std::string ptyName;                // "/dev/pts/4", behind the node
    std::vector<std::string> syspaths;  // from the hidraw node up to the first device added
    bool leaving = false;               // being unplugged: still plugged to the simulator
};

class UmockdevBus final : public KernelBus<Plugged> {
public:
    UmockdevBus(UMockdevTestbed* testbed, const TestbedOptions& options)
        : testbed_(testbed), options_(options) {}

    ~UmockdevBus() {
        unplugAll();
        // Devices already leaving finish on their own threads first.
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (devices_.empty())
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        g_object_unref(testbed_);
    }

    bool addUhidParent() {
        // The misc device the kernel makes for /dev/uhid: every uhid device
        // is its child.
        return add("P: " + std::string(kUhidParent) +
                   "\nE: SUBSYSTEM=misc\nE: DEVNAME=/dev/uhid\n");
    }

    std::string plug(VirtualDeviceSpec spec, std::shared_ptr<DeviceBehaviour> behaviour) override {
        std::lock_guard lock(mutex_);
        // Never a name twice: the testbed keeps every node name it gave.
        const unsigned number = nextNumber_++;
        Plugged plugged;
        plugged.devnode = "/dev/hidraw" + std::to_string(number);
        const std::string path = "umockdev#" + plugged.devnode;
        plugged.device = std::make_shared<UmockdevDevice>(
            spec, std::move(behaviour), path, [this](const std::string& p) { unplug(p); });

        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        g_signal_connect_data(handler, "handle-ioctl", G_CALLBACK(onIoctl),
                              new std::shared_ptr<UmockdevDevice>(plugged.device), releaseDevice,
                              GConnectFlags(0));
        g_signal_connect_data(handler, "handle-read", G_CALLBACK(onRead),
                              new std::shared_ptr<UmockdevDevice>(plugged.device), releaseDevice,
                              GConnectFlags(0));
        GError* error = nullptr;
        const bool attached =
            umockdev_testbed_attach_ioctl(testbed_, plugged.devnode.c_str(), handler, &error);
        g_object_unref(handler);  // the testbed holds it now
        if (!attached) {
            std::fprintf(stderr, "devsim-umockdev: cannot attach to %s: %s\n",
                         plugged.devnode.c_str(), error ? error->message : "?");
            if (error)
                g_error_free(error);
            return {};
        }
        if (options_.otherUsers)
            ::chmod((rootDir() + "/ioctl" + plugged.devnode).c_str(), 0666);

        const std::string text = describe(spec, number, &plugged.syspaths);
        if (!add(text)) {
            umockdev_testbed_detach_ioctl(testbed_, plugged.devnode.c_str(), nullptr);
            return {};
        }
        const int master = umockdev_testbed_get_dev_fd(testbed_, plugged.devnode.c_str());
        char ptyName[64] = {};
        if (master >= 0 && ::ptsname_r(master, ptyName, sizeof ptyName) == 0)
            plugged.ptyName = ptyName;
        if (master < 0 || !plugged.device->start(master, plugged.ptyName)) {
            forgetPty(plugged);
            plugged.device->stop();
            remove(plugged);
            return {};
        }
        devices_[path] = std::move(plugged);
        return path;
    }

    bool unplug(const std::string& path) override {
        Plugged plugged;
        {
            std::lock_guard lock(mutex_);
            const auto it = devices_.find(path);
            if (it == devices_.end() || it->second.leaving)
                return false;
            it->second.leaving = true;
            plugged = it->second;
            // Before the pty can close: a new pty of the same number would
            // meet the entry.
            forgetPty(plugged);
        }
        // The remove uevents first, and the node hangs up only a while
        // later (the kernel hangs it up first): a host that polls the node
        // (Wine's winebus) would spin on the hung-up node until it has
        // handled the uevent, each of its reads a round trip to the
        // testbed's thread made while it holds the lock its removal of the
        // device waits for. The while also keeps the next device (a chip
        // after a reboot) from coming before the host is done with this one:
        // Wine 8's winebus loses a device that arrives between its remove
        // uevent and the end of its removal (it unlinks the removed device a
        // second time then, cutting out the new one). A real controller's
        // next chip cannot come sooner anyway: a hub alone waits 100 ms
        // before it reports a new connection.
        {
            std::lock_guard lock(mutex_);
            sendRemoveUevents(plugged);
        }
        std::this_thread::sleep_for(kRemovalSettle);
        // On a loaded machine Wine's removal outlasts any fixed while (a
        // flash lost its next chip 1 run in 20): winebus closes the node at
        // the end of it, so the hang-up, and with it the next device, waits
        // until the hosts have closed the node, bounded for a host that
        // keeps it open until it hangs up.
        plugged.device->waitForHostsToClose(kHostCloseLimit);
        // Without the lock: the device's reader may be on its way here.
        plugged.device->stop();
        std::lock_guard lock(mutex_);
        remove(plugged);
        devices_.erase(path);
        return true;
    }

private:
    // The device description of one simulated device, in umockdev's record
    // format, parents first; `syspaths` gets the devices' paths, the hidraw
    // node first.
    std::string describe(const VirtualDeviceSpec& spec, unsigned number,
                         std::vector<std::string>* syspaths) const {
        const std::string hidName = "0003:" + hex4(spec.vendorId, true) + ":" +
                                    hex4(spec.productId, true) + "." + hex4(number + 1, true);
        std::string text;
        std::string parent;
        if (options_.shape == NodeShape::kUsb) {
            // One root port per device, as chips that come and go one after
            // another on a hub.
            const std::string port = "1-" + std::to_string(number + 1);
            const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/" + port;
            text += "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
            char product[32];
            std::snprintf(product, sizeof product, "%x/%x/%x", unsigned(spec.vendorId),
                          unsigned(spec.productId), unsigned(spec.versionNumber));
            text += "E: PRODUCT=" + std::string(product) + "\n";
            text += "A: idVendor=" + hex4(spec.vendorId, false) + "\n";
            text += "A: idProduct=" + hex4(spec.productId, false) + "\n";
            text += "A: bcdDevice=" + hex4(spec.versionNumber, false) + "\n";
            if (!spec.manufacturer.empty())
                text += "A: manufacturer=" + lineValue(kernelText(spec.manufacturer)) + "\n";
            if (!spec.product.empty())
                text += "A: product=" + lineValue(kernelText(spec.product)) + "\n";
            if (!spec.serialNumber.empty())
                text += "A: serial=" + lineValue(kernelText(spec.serialNumber)) + "\n";
            const std::string iface = usb + "/" + port + ":1.0";
            text += "\nP: " + iface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
            text += "E: INTERFACE=3/0/0\n";
            text += "A: bInterfaceNumber=00\nA: bInterfaceClass=03\n\n";
            syspaths->push_back("/sys" + usb);
            syspaths->push_back("/sys" + iface);
            parent = iface;
        } else {
            parent = kUhidParent;
        }
        const std::string hid = parent + "/" + hidName;
        const std::string name =
            lineValue(kernelText(spec.manufacturer) + " " + kernelText(spec.product));
        text += "P: " + hid + "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\n";
        text += "E: HID_ID=0003:0000" + hex4(spec.vendorId, true) + ":0000" +
                hex4(spec.productId, true) + "\n";
        text += "E: HID_NAME=" + name + "\n";
        text += "E: HID_UNIQ=" + lineValue(kernelText(spec.serialNumber)) + "\n";
        // Last, as the kernel writes it. Not only for looks: libudev hands
        // out the uevent file without its final newline, and Wine 8's
        // winebus takes each line's last character for that newline, so
        // the serial number would lose its last character if it came last.
        text += "E: MODALIAS=hid:b0003g0001v0000" + hex4(spec.vendorId, true) + "p0000" +
                hex4(spec.productId, true) + "\n";
        text += "H: report_descriptor=" + hexBytes(reportDescriptorFor(spec)) + "\n\n";
        const std::string node = "hidraw" + std::to_string(number);
        const std::string hidraw = hid + "/hidraw/" + node;
        text += "P: " + hidraw + "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + node + "\n";
        text += "E: MAJOR=" + std::to_string(kHidrawMajor) +
                "\nE: MINOR=" + std::to_string(number) + "\n";
        text += "A: dev=" + std::to_string(kHidrawMajor) + ":" + std::to_string(number) + "\n";
        // As the kernel links a class device to its parent: relative.
        text += "L: device=../../../" + hidName + "\n";
        text += "N: " + node + "\n";
        syspaths->push_back("/sys" + hid);
        syspaths->push_back("/sys" + hidraw);
        // The node first.
        std::reverse(syspaths->begin(), syspaths->end());
        return text;
    }

    bool add(const std::string& text) {
        GError* error = nullptr;
        if (umockdev_testbed_add_from_string(testbed_, text.c_str(), &error))
            return true;
        std::fprintf(stderr, "devsim-umockdev: the testbed refused a device: %s\n",
                     error ? error->message : "?");
        if (error)
            g_error_free(error);
        return false;
    }

    // The testbed's map from the node's pty to the device numbers, which it
    // never clears.
    void forgetPty(const Plugged& plugged) {
        if (plugged.ptyName.empty())
            return;
        std::string entry = plugged.ptyName;
        std::replace(entry.begin(), entry.end(), '/', '_');
        ::unlink((rootDir() + "/dev/.ptymap/" + entry).c_str());
    }

    std::string rootDir() const {
        gchar* root = umockdev_testbed_get_root_dir(testbed_);
        std::string dir = root;
        g_free(root);
        return dir;
    }

    // Remove uevents from the node up (the testbed reads each device to send
    // its uevent: they are still in the tree).
    void sendRemoveUevents(const Plugged& plugged) {
        for (const std::string& syspath : plugged.syspaths)
            umockdev_testbed_uevent(testbed_, syspath.c_str(), "remove");
    }

    // After the device has stopped: the devices leave the tree.
    void remove(const Plugged& plugged) {
        umockdev_testbed_detach_ioctl(testbed_, plugged.devnode.c_str(), nullptr);
        for (const std::string& syspath : plugged.syspaths)
            umockdev_testbed_remove_device(testbed_, syspath.c_str());
    }

    UMockdevTestbed* const testbed_;
    const TestbedOptions options_;
    unsigned nextNumber_ = 0;  // under mutex_, which guards the testbed too
};

}  // namespace

BusPtr openUmockdevBus(const TestbedOptions& options, std::string* why) {
    auto destroy = [](kvtapp::hid::VirtualBus* bus) { delete static_cast<UmockdevBus*>(bus); };
    // The test looks at /sys through the preload, so it holds only once the
    // testbed has set UMOCKDEV_DIR.
    UMockdevTestbed* testbed = umockdev_testbed_new();
    if (options.otherUsers) {
        gchar* root = umockdev_testbed_get_root_dir(testbed);
        ::chmod(root, 0755);
        g_free(root);
    }
    auto bus = std::make_unique<UmockdevBus>(testbed, options);
    if (!umockdev_in_mock_environment()) {
        if (why)
            *why = "not running under libumockdev-preload";
        return {nullptr, destroy};
    }
    if (options.shape == NodeShape::kUhid && !bus->addUhidParent()) {
        if (why)
            *why = "the testbed refused the uhid device";
        return {nullptr, destroy};
    }
    return {bus.release(), destroy};
}

}  // namespace devsim
