// The Linux backend against a kernel of our own: a device tree as libudev
// shows it, hidraw nodes as message sockets whose far end plays the device,
// the hidraw ioctls answered from the fake device. The real hid_ layer and
// the watcher run on top, as they do with real devices.
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "devsim/chip.h"
#include "devsim/controller.h"
#include "devsim/report_descriptor.h"
#include "hid/backend.h"
#include "hid/hid_internal.h"
#include "hid/hidraw_system.h"
#include "hid/report_descriptor.h"
#include "kvtapp/hid.h"
#include "kvtapp/manager.h"
#include "wait.h"

namespace {

using namespace kvtapp::hid;
using namespace kvtapp::hid::hidraw;
using Bytes = std::vector<std::uint8_t>;

// --- real descriptors -----------------------------------------------------------

// An update-mode chip: one vendor collection, 64-byte reports, no report id.
const Bytes kChipDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02,
                               0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40,
                               0x81, 0x02, 0x09, 0x03, 0x15, 0x00, 0x26, 0xFF, 0x00,
                               0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};
// The same chip numbering its reports (id 2), 64 bytes after the id.
const Bytes kNumberedChipDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02,
                                       0x09, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
                                       0x95, 0x40, 0x81, 0x02, 0x09, 0x03, 0x91, 0x02, 0xC0};
// A game pad of the controller's kind (page 1, usage 5): the HORI pad layout
// (16 buttons, hat, four axes, a vendor byte; an 8-byte vendor output).
const Bytes kGamepadDescriptor = {
    0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x35, 0x00, 0x45, 0x01, 0x75,
    0x01, 0x95, 0x10, 0x05, 0x09, 0x19, 0x01, 0x29, 0x10, 0x81, 0x02, 0x05, 0x01, 0x25, 0x07,
    0x46, 0x3B, 0x01, 0x75, 0x04, 0x95, 0x01, 0x65, 0x14, 0x09, 0x39, 0x81, 0x42, 0x65, 0x00,
    0x95, 0x01, 0x81, 0x01, 0x26, 0xFF, 0x00, 0x46, 0xFF, 0x00, 0x09, 0x30, 0x09, 0x31, 0x09,
    0x32, 0x09, 0x35, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02, 0x06, 0x00, 0xFF, 0x09, 0x20, 0x95,
    0x01, 0x81, 0x02, 0x0A, 0x21, 0x26, 0x95, 0x08, 0x91, 0x02, 0xC0};
// The example keyboard of HID 1.11 (appendix E.6): LED output bits only.
const Bytes kKeyboardDescriptor = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
// A game pad with several report ids: an Xbox One S controller over
// Bluetooth (input 1, 2 and 4; rumble output 3), as its firmware sends it.
const Bytes kMultiReportGamepadDescriptor = {
    0x05, 0x01, 0x09, 0x05, 0xa1, 0x01, 0x85, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x09, 0x30, 0x09, 0x31,
    0x15, 0x00, 0x27, 0xff, 0xff, 0x00, 0x00, 0x95, 0x02, 0x75, 0x10, 0x81, 0x02, 0xc0, 0x09, 0x01,
    0xa1, 0x00, 0x09, 0x33, 0x09, 0x34, 0x15, 0x00, 0x27, 0xff, 0xff, 0x00, 0x00, 0x95, 0x02, 0x75,
    0x10, 0x81, 0x02, 0xc0, 0x05, 0x01, 0x09, 0x32, 0x15, 0x00, 0x26, 0xff, 0x03, 0x95, 0x01, 0x75,
    0x0a, 0x81, 0x02, 0x15, 0x00, 0x25, 0x00, 0x75, 0x06, 0x95, 0x01, 0x81, 0x03, 0x05, 0x01, 0x09,
    0x35, 0x15, 0x00, 0x26, 0xff, 0x03, 0x95, 0x01, 0x75, 0x0a, 0x81, 0x02, 0x15, 0x00, 0x25, 0x00,
    0x75, 0x06, 0x95, 0x01, 0x81, 0x03, 0x05, 0x01, 0x09, 0x39, 0x15, 0x01, 0x25, 0x08, 0x35, 0x00,
    0x46, 0x3b, 0x01, 0x66, 0x14, 0x00, 0x75, 0x04, 0x95, 0x01, 0x81, 0x42, 0x75, 0x04, 0x95, 0x01,
    0x15, 0x00, 0x25, 0x00, 0x35, 0x00, 0x45, 0x00, 0x65, 0x00, 0x81, 0x03, 0x05, 0x09, 0x19, 0x01,
    0x29, 0x0a, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x0a, 0x81, 0x02, 0x15, 0x00, 0x25, 0x00,
    0x75, 0x06, 0x95, 0x01, 0x81, 0x03, 0x05, 0x01, 0x09, 0x80, 0x85, 0x02, 0xa1, 0x00, 0x09, 0x85,
    0x15, 0x00, 0x25, 0x01, 0x95, 0x01, 0x75, 0x01, 0x81, 0x02, 0x15, 0x00, 0x25, 0x00, 0x75, 0x07,
    0x95, 0x01, 0x81, 0x03, 0xc0, 0x05, 0x0f, 0x09, 0x21, 0x85, 0x03, 0xa1, 0x02, 0x09, 0x97, 0x15,
    0x00, 0x25, 0x01, 0x75, 0x04, 0x95, 0x01, 0x91, 0x02, 0x15, 0x00, 0x25, 0x00, 0x75, 0x04, 0x95,
    0x01, 0x91, 0x03, 0x09, 0x70, 0x15, 0x00, 0x25, 0x64, 0x75, 0x08, 0x95, 0x04, 0x91, 0x02, 0x09,
    0x50, 0x66, 0x01, 0x10, 0x55, 0x0e, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x01, 0x91,
    0x02, 0x09, 0xa7, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02, 0x65, 0x00,
    0x55, 0x00, 0x09, 0x7c, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02, 0xc0,
    0x85, 0x04, 0x05, 0x06, 0x09, 0x20, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81,
    0x02, 0xc0, 0x00};

// Each length is the longest report of its kind in bytes plus one for the id, counted even when
// the device has no ids. The game pad's input is 16 button bits, 4 hat bits, 4 padding bits, four
// axis bytes and a vendor byte: 2 + 1 + 4 + 1 = 8, so 9. With several ids the longest one decides:
// input 1 of the last pad has 15 bytes, so 16, while inputs 2 and 4 have one byte each.
TEST(ReportDescriptor, CapsOfRealDevices) {
    struct Case {
        const char* name;
        const Bytes* descriptor;
        std::uint16_t usagePage, usage, input, output, feature;
        bool numbered;
        // Zero and nullopt differ: zero is an output value in a device without report ids, nullopt
        // a device with no output value at all. The keyboard gets nullopt because its LEDs are
        // one-bit fields, which count as buttons and not as values.
        std::optional<std::uint8_t> outputValueId;
    };
    const Case cases[] = {
        {"update-mode chip", &kChipDescriptor, 0xFF00, 1, 65, 65, 0, false, 0},
        {"numbered chip", &kNumberedChipDescriptor, 0xFF00, 1, 65, 65, 0, true, 2},
        {"game pad", &kGamepadDescriptor, 1, 5, 9, 9, 0, false, 0},
        {"keyboard", &kKeyboardDescriptor, 1, 6, 9, 2, 0, false, std::nullopt},
        {"game pad, several ids", &kMultiReportGamepadDescriptor, 1, 5, 16, 9, 0, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last descriptor carries a zero byte after its final 0xC0. The parser has to take
        // such a tail and still return a layout.
        const auto layout = parseReportDescriptor(c.descriptor->data(), c.descriptor->size());
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->caps.usagePage, c.usagePage);
        EXPECT_EQ(layout->caps.usage, c.usage);
        EXPECT_EQ(layout->caps.inputReportLength, c.input);
        EXPECT_EQ(layout->caps.outputReportLength, c.output);
        EXPECT_EQ(layout->caps.featureReportLength, c.feature);
        EXPECT_EQ(layout->numberedReports, c.numbered);
        EXPECT_EQ(layout->firstOutputValueReportId, c.outputValueId);
    }
}

// A refused descriptor gives an empty optional and no partly filled layout. The two limits meet at
// 16 bits: 0xFFFF data bytes plus the id byte would be 0x10000 and wrap to 0, while 0xFFFE plus
// one is exactly 0xFFFF and still has to be accepted.
TEST(ReportDescriptor, MalformedDescriptorsAreRefused) {
    const Bytes cases[] = {
        {0x06, 0x00},                                // item cut short
        {0xA1, 0x01, 0xC0, 0xC0},                    // end of a collection never opened
        {0xB4},                                      // pop without push
        {0xFE, 0x05, 0x00, 0x01},                    // long item past the end
        {0x75, 0x20, 0x96, 0xFF, 0xFF, 0x81, 0x02},  // a report of 256 KiB
        // 0xFFFF bytes of data: with its id byte longer than a 16-bit length
        {0x75, 0x08, 0x96, 0xFF, 0xFF, 0x91, 0x02},
    };
    for (const Bytes& c : cases)
        EXPECT_FALSE(parseReportDescriptor(c.data(), c.size())) << testing::PrintToString(c);
    // The longest report there is: 0xFFFE bytes and the id byte.
    const Bytes longest = {0x75, 0x08, 0x96, 0xFE, 0xFF, 0x91, 0x02};
    const auto longestLayout = parseReportDescriptor(longest.data(), longest.size());
    ASSERT_TRUE(longestLayout);
    EXPECT_EQ(longestLayout->caps.outputReportLength, 0xFFFF);
    // Extended usage: the page comes from the usage itself; long items skipped.
    const Bytes extended = {0xFE, 0x01, 0x10, 0xAA, 0x0B, 0x01, 0x00, 0x0C, 0x00, 0xA1, 0x01, 0xC0};
    // The long item takes four bytes (prefix, size 1, tag, one data byte). The four-byte usage
    // after it reads 0x000C0001 in little endian: the upper half is the page, the lower half the
    // usage. With no input item in the collection the length stays 0, not 1, as the id byte counts
    // only where there is a report.
    const auto layout = parseReportDescriptor(extended.data(), extended.size());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->caps.usagePage, 0x000C);
    EXPECT_EQ(layout->caps.usage, 0x0001);
    EXPECT_EQ(layout->caps.inputReportLength, 0);
}

// What devsim-uhid hands the kernel for a simulated device reads back as
// the capabilities the virtual bus shows for it.
TEST(ReportDescriptor, SimulatedDevicesDescribeThemselvesAsOnTheVirtualBus) {
    devsim::ChipConfig numbered = devsim::chipConfigFor(0x2F24, 1, 0x03B0);
    // Gives the second spec below a report id, so that both framings are compared: the first has
    // id 0, this one id 2.
    numbered.reportId = 2;
    const VirtualDeviceSpec specs[] = {
        devsim::Chip(devsim::chipConfigFor(0x2F24, 1, 0x03B0)).deviceSpec(),
        devsim::Chip(numbered).deviceSpec(),
        devsim::Controller({0x0F0D, 0x018E, 5, 1, 0, 0, 65, 65, {}}).deviceSpec(),
    };
    for (const VirtualDeviceSpec& spec : specs) {
        const Bytes descriptor = devsim::reportDescriptorFor(spec);
        const auto layout = parseReportDescriptor(descriptor.data(), descriptor.size());
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->caps.usagePage, spec.usagePage);
        EXPECT_EQ(layout->caps.usage, spec.usage);
        EXPECT_EQ(layout->caps.inputReportLength, spec.inputReportLength);
        EXPECT_EQ(layout->caps.outputReportLength, spec.outputReportLength);
        EXPECT_EQ(layout->caps.featureReportLength, spec.featureReportLength);
        // The spec holds a plain number, so it is wrapped before comparing. A layout without an
        // output value then fails even where the spec says 0, because an empty optional is not
        // equal to one that holds 0.
        EXPECT_EQ(layout->firstOutputValueReportId,
                  std::optional<std::uint8_t>(spec.outputValueCapReportId));
        // HID reserves report id 0, so a zero in the spec can stand for a device that does not
        // number its reports.
        EXPECT_EQ(layout->numberedReports, spec.outputValueCapReportId != 0);
    }
}

// Vendor and product come from the HID directory name, in lower case. The interface number is
// decimal in sysfs and hex in the path: "3-2.4:1.10" becomes mi_0a. In the Bluetooth case the USB
// interface in the path belongs to the radio and not to the pad, so no mi part may appear. Without
// a HID parent there are no ids to take, and so no path.
TEST(InterfacePath, MadeFromTheSysfsPathAlone) {
    struct Case {
        const char* syspath;
        const char* expected;  // null: no path
    };
    const Case cases[] = {
        {"/sys/devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/0003:2F24:0001.0007/hidraw/hidraw3",
         "/dev/hidraw3#vid_2f24&pid_0001&mi_00"},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2.4/3-2.4:1.10/0003:0F0D:018E.0010/"
         "hidraw/hidraw3",
         "/dev/hidraw3#vid_0f0d&pid_018e&mi_0a"},
        {"/sys/devices/virtual/misc/uhid/0003:3651:0001.0002/hidraw/hidraw3",
         "/dev/hidraw3#vid_3651&pid_0001"},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-7/1-7:1.0/bluetooth/hci0/hci0:256/"
         "0005:045E:02FD.0009/hidraw/hidraw3",
         "/dev/hidraw3#vid_045e&pid_02fd"},
        {"/sys/devices/virtual/hidraw/hidraw3", nullptr},
    };
    for (const Case& c : cases) {
        const auto path = interfacePath(c.syspath, "/dev/hidraw3");
        if (c.expected)
            EXPECT_EQ(path, std::optional<std::string>(c.expected)) << c.syspath;
        else
            EXPECT_FALSE(path) << c.syspath;
    }
    // The part from '#' on is for identification only; what is left is the name the node is opened
    // by.
    EXPECT_EQ(devnodeOf("/dev/hidraw12#vid_2f24&pid_0001"), "/dev/hidraw12");
}

// --- the fake kernel ----------------------------------------------------------------

struct FakeNode {
    // Ordered from the node upwards: the hidraw entry first, its HID parent second, then the USB
    // interface and the USB device if there are any. FakeKernel relies on this order: it takes the
    // node's name from the front and matches descriptors against entry 1.
    SysChain chain;
    Bytes descriptor;
    std::uint16_t vendorId = 0, productId = 0;
    // A positive errno value that open() returns negated; 0 lets the open succeed.
    int openError = 0;
    std::size_t writeLimit = 0;  // > 0: a write takes at most this many bytes
    // The node's socket, made at each open: the host's and the device's end.
    std::atomic<int> hostEnd{-1};
    // Atomic because the thread that opens the node sets it while ChipBehindNode's thread is
    // watching for it. It stays -1 until the first open, and a later open replaces both ends.
    std::atomic<int> deviceEnd{-1};
    std::vector<Bytes> controlTransfers;  // what the control ioctls carried
    Bytes inputReport;                    // what HIDIOCGINPUT answers
};

// Builds the four levels a USB device has. The ids are in hidName only, the interface number in
// "3-2:1.0", and the strings and release number are attributes of the topmost entry. HID_NAME is
// set to a different text so that a test can tell whether the USB strings win over it.
SysChain usbChain(const std::string& node, const std::string& hidName, std::uint16_t version) {
    const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb3/3-2";
    SysChain chain;
    chain.push_back({usb + "/3-2:1.0/" + hidName + "/hidraw/" + node, node, "hidraw", "", {}, {}});
    chain.push_back(
        {usb + "/3-2:1.0/" + hidName, hidName, "hid", "", {{"HID_NAME", "ignored"}}, {}});
    chain.push_back({usb + "/3-2:1.0", "3-2:1.0", "usb", "usb_interface", {}, {}});
    char bcd[8];
    // Four hex digits, as sysfs prints bcdDevice: 0x0102 becomes "0102". A 16-bit value never
    // needs more, so the digits and the terminator fit the buffer.
    std::snprintf(bcd, sizeof bcd, "%04x", unsigned(version));
    chain.push_back(
        {usb,
         "3-2",
         "usb",
         "usb_device",
         {},
         {{"manufacturer", "Tervane"}, {"product", "Update mode \xC3\xA9"}, {"bcdDevice", bcd}}});
    return chain;
}

// A device without USB parents. Name and serial number can then come only from the HID properties,
// and there is no interface number to find.
SysChain uhidChain(const std::string& node, const std::string& hidName) {
    const std::string hid = "/sys/devices/virtual/misc/uhid/" + hidName;
    SysChain chain;
    chain.push_back({hid + "/hidraw/" + node, node, "hidraw", "", {}, {}});
    chain.push_back({hid, hidName, "hid", "", {{"HID_NAME", "Pad"}, {"HID_UNIQ", "00:11"}}, {}});
    return chain;
}

class FakeMonitor final : public TreeMonitor {
public:
    // A pipe gives the monitor a descriptor that can be polled like a real udev socket. Each
    // queued notice is matched by one byte in it, so the descriptor is readable exactly as long as
    // notices wait.
    FakeMonitor() { EXPECT_EQ(::pipe(pipe_), 0); }
    ~FakeMonitor() override {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    int fd() const override { return pipe_[0]; }
    // The pipe is blocking, so a call with nothing posted waits. Callers poll fd() first and take
    // one notice for each time it is readable.
    std::optional<TreeNotice> receive() override {
        char byte;
        if (::read(pipe_[0], &byte, 1) != 1)
            return std::nullopt;
        std::lock_guard lock(mutex_);
        // Front is there without a check because post() queues the notice before it writes the
        // byte that has just been read.
        TreeNotice notice = queue_.front();
        queue_.erase(queue_.begin());
        return notice;
    }
    // Queue first, byte second: the other way round, receive() could wake up and take the front of
    // an empty queue.
    void post(TreeNotice notice) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(notice));
        }
        EXPECT_EQ(::write(pipe_[1], "n", 1), 1);
    }

private:
    int pipe_[2];
    std::mutex mutex_;
    std::vector<TreeNotice> queue_;
};

class FakeKernel final : public DeviceTree, public NodeOps {
public:
    // Plugs a node; `post` also announces it to the monitor.
    void plug(std::shared_ptr<FakeNode> node, bool post = false) {
        const std::string name = node->chain.front().sysname;
        // Made before the node is moved into the map, since the pointer is empty afterwards.
        TreeNotice notice{node->chain.front().syspath, "/dev/" + name, true};
        {
            std::lock_guard lock(mutex_);
            nodes_[name] = std::move(node);
        }
        // Announced after the node is in the map and with the lock released. A watcher that reacts
        // at once looks the node up through hidrawDevice(), which needs the same lock and must
        // find the entry.
        if (post && monitor_)
            monitor_->post(notice);
    }
    // An unknown name does nothing: the lookup makes an empty entry that is erased right away, and
    // the null pointer skips the rest. TearDown depends on this.
    void unplug(const std::string& name, bool post = false) {
        std::shared_ptr<FakeNode> node;
        {
            std::lock_guard lock(mutex_);
            node = nodes_[name];
            nodes_.erase(name);
        }
        // Shutting the device's end down makes the host's end report a hang-up and lets its reads
        // end, which is how an open handle learns that the device is gone. The host's descriptor
        // itself stays open and belongs to whoever opened it.
        if (node && node->deviceEnd >= 0)
            ::shutdown(node->deviceEnd, SHUT_RDWR);
        if (post && monitor_ && node)
            monitor_->post({node->chain.front().syspath, "/dev/" + name, false});
    }
    // Takes the lock itself, and the mutex is not recursive, so it must not be called with the
    // lock held. The returned pointer keeps the node alive even if it is unplugged meanwhile.
    std::shared_ptr<FakeNode> node(const std::string& name) {
        std::lock_guard lock(mutex_);
        return nodes_.count(name) ? nodes_[name] : nullptr;
    }
    FakeMonitor* monitor() { return monitor_; }

    std::vector<SysChain> hidrawDevices() override {
        std::lock_guard lock(mutex_);
        std::vector<SysChain> list;
        for (const auto& [name, node] : nodes_)
            list.push_back(node->chain);
        return list;
    }
    std::optional<SysChain> hidrawDevice(const std::string& sysname) override {
        std::lock_guard lock(mutex_);
        const auto it = nodes_.find(sysname);
        if (it == nodes_.end())
            return std::nullopt;
        return it->second->chain;
    }
    std::optional<Bytes> reportDescriptor(const std::string& hidSyspath) override {
        std::lock_guard lock(mutex_);
        // Found by the HID parent's path and not by node name, so two plugged nodes must not share
        // a HID name. A chain also needs at least two entries, or entry 1 does not exist.
        for (const auto& [name, node] : nodes_)
            if (node->chain[1].syspath == hidSyspath)
                return node->descriptor;
        return std::nullopt;
    }
    // The caller owns the monitor. Only a plain pointer is kept here for posting notices, and it
    // is valid no longer than the caller keeps the object.
    std::unique_ptr<TreeMonitor> openMonitor() override {
        auto monitor = std::make_unique<FakeMonitor>();
        monitor_ = monitor.get();
        return monitor;
    }

    int open(const std::string& devnode, int) override {
        // Cuts the five characters of "/dev/", which leaves the name the map is keyed by:
        // "/dev/hidraw1" becomes "hidraw1". The open flags play no part.
        auto n = node(devnode.substr(5));
        if (!n)
            return -ENOENT;
        if (n->openError)
            return -n->openError;
        int ends[2];
        // A sequenced-packet socket keeps message boundaries, so one read gives one whole report
        // as on a hidraw node; a stream could join two reports or split one. Both ends are
        // non-blocking, so users poll before they receive.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) < 0)
            return -errno;
        n->hostEnd = ends[0];
        n->deviceEnd = ends[1];
        return ends[0];
    }
    long write(int fd, const void* data, std::size_t size) override {
        const std::shared_ptr<FakeNode> n = nodeOf(fd);
        // With a limit of 64, a 65-byte report goes out one byte short and the result says 64,
        // which the layer above has to notice.
        if (n && n->writeLimit > 0)
            size = std::min(size, n->writeLimit);
        const ssize_t written = ::write(fd, data, size);
        return written < 0 ? -errno : long(written);
    }
    int ioctl(int fd, unsigned long request, void* argument) override {
        const std::shared_ptr<FakeNode> n = nodeOf(fd);
        // An unplugged node is no longer in the map, so a handle still open on it gets the error a
        // lost device gives.
        if (!n)
            return -ENODEV;
        if (request == HIDIOCGRAWINFO) {
            auto* info = static_cast<hidraw_devinfo*>(argument);
            info->bustype = 3;
            // The kernel structure has signed 16-bit ids. The cast keeps the bits, so an id above
            // 0x7FFF comes out negative and has to be read back as unsigned.
            info->vendor = std::int16_t(n->vendorId);
            info->product = std::int16_t(n->productId);
            return 0;
        }
        if (request == HIDIOCGRDESCSIZE) {
            *static_cast<int*>(argument) = int(n->descriptor.size());
            return 0;
        }
        if (request == HIDIOCGRDESC) {
            // The caller sets size before the call, as with the real ioctl, and the copy never
            // goes beyond it.
            auto* d = static_cast<hidraw_report_descriptor*>(argument);
            std::memcpy(d->value, n->descriptor.data(),
                        std::min<std::size_t>(d->size, n->descriptor.size()));
            return 0;
        }
        auto* bytes = static_cast<std::uint8_t*>(argument);
        // The remaining requests have their buffer length encoded in the request number, so they
        // cannot be compared as whole constants. A feature report of 3 bytes and one of 65 are
        // different requests with the same command number; the switch looks at that number alone
        // and takes the length from here.
        const std::size_t length = _IOC_SIZE(request);
        switch (_IOC_NR(request)) {
            case 0x06:  // HIDIOCSFEATURE
            case 0x0B:  // HIDIOCSOUTPUT
                // Kept with the id in byte 0, zero included, so that a test sees exactly what the
                // host passed.
                n->controlTransfers.emplace_back(bytes, bytes + length);
                return int(length);
            case 0x0A:  // HIDIOCGINPUT
                if (n->inputReport.empty())
                    return -EPIPE;  // the device stalled the request
                // Copies the shorter of buffer and answer and returns that count, so a short
                // answer leaves the rest of the caller's buffer as it was.
                std::memcpy(bytes, n->inputReport.data(), std::min(length, n->inputReport.size()));
                return int(std::min(length, n->inputReport.size()));
        }
        return -ENOTTY;
    }

private:
    // Maps a host descriptor back to its node. Null means the node was unplugged, or opened again
    // since, as a node remembers just its latest descriptor.
    std::shared_ptr<FakeNode> nodeOf(int fd) {
        std::lock_guard lock(mutex_);
        for (const auto& [name, node] : nodes_)
            if (node->hostEnd == fd)
                return node;
        return nullptr;
    }

    // Guards the map of nodes. The fields inside a node are not covered by it.
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FakeNode>> nodes_;
    FakeMonitor* monitor_ = nullptr;
};

// One kernel for the whole test program, put in place of the real system on the first call, as
// device tree and node operations at once. It is never deleted, so backend threads that still run
// at exit do not lose it. Because it is shared, plugged nodes last from test to test until they
// are unplugged.
FakeKernel& kernel() {
    static FakeKernel* k = [] {
        auto* created = new FakeKernel();
        useSystemForTests(created, created);
        return created;
    }();
    return *k;
}

// What went on the wire for one write of the host: USB drops a zero report
// id in front of the report, as usbhid does.
Bytes wireOf(FakeNode& node, bool numbered) {
    // Waits up to two seconds for the host's write. An empty result means nothing came, so a
    // missing write fails the comparison instead of hanging the test.
    pollfd p{node.deviceEnd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1)
        return {};
    Bytes raw(4096);
    const ssize_t n = ::recv(node.deviceEnd, raw.data(), raw.size(), 0);
    raw.resize(n > 0 ? std::size_t(n) : 0);
    // Just the zero in front of an unnumbered report goes. With numbered reports the first byte is
    // the id and part of what the wire carries.
    if (!numbered && !raw.empty() && raw[0] == 0)
        raw.erase(raw.begin());
    return raw;
}

// A failed assertion here leaves this helper only; the calling test goes on.
void deviceSends(FakeNode& node, const Bytes& report) {
    ASSERT_EQ(::send(node.deviceEnd, report.data(), report.size(), 0), ssize_t(report.size()));
}

std::shared_ptr<FakeNode> chipNode(const std::string& name, std::uint16_t vid,
                                   const Bytes& descriptor) {
    char hid[32];
    // The instance number is the code of the name's last character: "hidraw1" ends in '1', 0x31,
    // which gives ".0031". So hidraw1 to hidraw3 have different HID paths, which the descriptor
    // lookup needs.
    std::snprintf(hid, sizeof hid, "0003:%04X:0001.%04X", unsigned(vid), unsigned(name.back()));
    auto n = std::make_shared<FakeNode>();
    n->chain = usbChain(name, hid, 0x0102);
    n->descriptor = descriptor;
    n->vendorId = vid;
    n->productId = 1;
    return n;
}

struct Hidraw : ::testing::Test {
    void SetUp() override {
        kernel();  // in place before the backend's first use
        ASSERT_EQ(hid_init(), 0);
    }
    // The kernel outlives each test, so the names used in this fixture are unplugged here, even
    // after an assertion has ended a test early. Names that are not plugged do no harm.
    void TearDown() override {
        for (const char* name : {"hidraw1", "hidraw2", "hidraw3"})
            kernel().unplug(name);
    }
};

// A USB chip and a uhid pad side by side, to cover both sources of the strings. The pad's FakeNode
// leaves its vendor and product fields at 0, so the ids found for it must come from the device
// tree and not from the ioctl.
TEST_F(Hidraw, EnumerationFillsTheRecordAsWindowsDoes) {
    kernel().plug(chipNode("hidraw1", 0x2F24, kChipDescriptor));
    auto pad = std::make_shared<FakeNode>();
    pad->chain = uhidChain("hidraw2", "0003:0F0D:018E.0004");
    pad->descriptor = kGamepadDescriptor;
    kernel().plug(pad);

    hid_device_info* list = hid_enumerate(0, 0);
    std::map<std::string, hid_device_info*> byPath;
    // The map points into the list, so the list may be freed only after the last check through
    // these pointers.
    for (hid_device_info* e = list; e; e = e->next)
        byPath[e->path] = e;
    ASSERT_EQ(byPath.size(), 2u);
    const hid_device_info* chip = byPath["/dev/hidraw1#vid_2f24&pid_0001&mi_00"];
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->vendor_id, 0x2F24);
    EXPECT_EQ(chip->product_id, 1);
    EXPECT_EQ(chip->release_number, 0x0102);
    EXPECT_EQ(chip->usage_page, 0xFF00);
    EXPECT_EQ(chip->usage, 1);
    EXPECT_EQ(chip->interface_number, 0);
    EXPECT_STREQ(chip->manufacturer_string, L"Tervane");
    EXPECT_STREQ(chip->product_string, L"Update mode \u00e9");
    // A string the device does not have is null, not empty.
    EXPECT_EQ(chip->serial_number, nullptr);
    const hid_device_info* gamepad = byPath["/dev/hidraw2#vid_0f0d&pid_018e"];
    ASSERT_NE(gamepad, nullptr);
    EXPECT_EQ(gamepad->usage_page, 1);
    EXPECT_EQ(gamepad->usage, 5);
    EXPECT_EQ(gamepad->interface_number, -1);
    EXPECT_STREQ(gamepad->product_string, L"Pad");
    EXPECT_STREQ(gamepad->serial_number, L"00:11");
    EXPECT_EQ(gamepad->manufacturer_string, nullptr);
    hid_free_enumeration(list);

    // A product id of 0 matches any product, so the vendor alone selects the pad and leaves out
    // the chip.
    hid_device_info* only = hid_enumerate(0x0F0D, 0);
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only->next, nullptr);
    hid_free_enumeration(only);
}

// Both rounds use the same node name and path, as the path does not depend on the descriptor. Each
// round therefore has to close and unplug before the next one plugs its own node.
TEST_F(Hidraw, ReportIdFirstAndZeroIdDroppedOnTheWire) {
    struct Case {
        const char* name;
        const Bytes* descriptor;
        bool numbered;
    };
    for (const Case c : {Case{"no report ids", &kChipDescriptor, false},
                         Case{"report id 2", &kNumberedChipDescriptor, true}}) {
        SCOPED_TRACE(c.name);
        kernel().plug(chipNode("hidraw1", 0x2F24, *c.descriptor));
        hid_device* dev = hid_open_path("/dev/hidraw1#vid_2f24&pid_0001&mi_00");
        ASSERT_NE(dev, nullptr);
        // The reference is good while the node is plugged, since the map owns it; the unplug at
        // the end of the round ends that.
        FakeNode& node = *kernel().node("hidraw1");
        const std::uint8_t id = c.numbered ? 2 : 0;

        Bytes out(65);
        out[0] = id;
        for (int i = 1; i < 65; ++i)
            out[i] = std::uint8_t(i);
        unsigned long written = 0;
        ASSERT_EQ(hid_WriteFile(dev, out.data(), 65, &written), 1);
        EXPECT_EQ(written, 65u);
        // The host writes 65 bytes in both cases. Without ids the wire carries the 64 after the
        // zero, with ids all 65.
        Bytes expectedWire(out.begin() + (c.numbered ? 0 : 1), out.end());
        EXPECT_EQ(wireOf(node, c.numbered), expectedWire);

        // From the device: the report as the wire carries it.
        Bytes in(c.numbered ? 65 : 64, 0xA0);
        if (c.numbered)
            in[0] = id;
        deviceSends(node, in);
        // Filled with a value the device never sends, so that a byte the read did not write stands
        // out.
        Bytes got(65, 0xEE);
        unsigned long read = 0;
        // The unnumbered chip sent 64 bytes, yet 65 are reported: the backend puts a zero in front
        // so that data begins at index 1 in both cases.
        ASSERT_EQ(hid_ReadFile(dev, got.data(), 65, &read), 1);
        EXPECT_EQ(read, 65u);
        EXPECT_EQ(got[0], id);  // Windows framing: the id first, 0 when none
        EXPECT_EQ(Bytes(got.begin() + 1, got.end()), Bytes(64, 0xA0));

        // hid_read_timeout drops a zero id, as hidapi does on Windows.
        deviceSends(node, in);
        Bytes data(65, 0xEE);
        EXPECT_EQ(hid_read_timeout(dev, data.data(), 65, 1000), c.numbered ? 65 : 64);
        EXPECT_EQ(data[0], c.numbered ? id : 0xA0);

        // Control transfers pass the id in byte 0 unchanged.
        const unsigned char feature[3] = {id, 0x11, 0x22};
        EXPECT_EQ(hid_send_feature_report(dev, feature, 3), 3);
        ASSERT_EQ(node.controlTransfers.size(), 1u);
        EXPECT_EQ(node.controlTransfers[0], Bytes(feature, feature + 3));
        std::uint8_t report[65] = {id};
        // This call asks for a report by control transfer and does not take one from the queue. It
        // returns 0 or 1 for failure or success, not a byte count, as the second call shows with a
        // 65-byte answer.
        EXPECT_EQ(hid_read(dev, report, 65), 0);  // the device stalls
        node.inputReport = Bytes(65, 0x5A);
        EXPECT_EQ(hid_read(dev, report, 65), 1);
        EXPECT_EQ(report[64], 0x5A);

        // A flush drops the reports waiting in the node.
        Bytes stale = in;
        // The last byte tells old from new: 0x01 in the two reports to be dropped, 0xA0 in the one
        // sent after the flush.
        stale.back() = 0x01;
        deviceSends(node, stale);
        deviceSends(node, stale);
        EXPECT_EQ(hid_clearFlush(dev), 1);
        deviceSends(node, in);
        ASSERT_EQ(hid_ReadFile(dev, got.data(), 65, &read), 1);
        EXPECT_EQ(got.back(), 0xA0);

        std::uint8_t reportId = 0xFF;
        // The id found in the descriptor is what callers need to put in byte 0. It is 0 for the
        // unnumbered chip, and the call still succeeds.
        EXPECT_TRUE(backend().getOutputValueCapReportId(osHandleOf(dev), &reportId));
        EXPECT_EQ(reportId, id);
        hid_close(dev);
        kernel().unplug("hidraw1");
    }
}

TEST_F(Hidraw, FailuresCarryTheSystemsErrors) {
    auto refused = chipNode("hidraw1", 0x2F24, kChipDescriptor);
    refused->openError = EACCES;
    kernel().plug(refused);
    Backend& b = backend();
    // Opened through the backend directly, so that the next line reads the error of exactly this
    // call.
    EXPECT_EQ(b.open("/dev/hidraw1#vid_2f24&pid_0001&mi_00", true, false), nullptr);
    EXPECT_EQ(b.lastError(), win_error::kAccessDenied);
    // The text belongs to the caller and goes back through freeErrorText.
    wchar_t* text = b.formatLastError();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, L"Permission denied");
    b.freeErrorText(text);
    // Listed all the same: enumeration needs no access to the node.
    hid_device_info* list = hid_enumerate(0x2F24, 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->usage_page, 0xFF00);
    hid_free_enumeration(list);

    // The node number now belongs to another device.
    kernel().plug(chipNode("hidraw2", 0x3651, kChipDescriptor));
    // The path still names 2f24 while the node now belongs to 3651. The open has to compare the
    // two and report the device as not found; otherwise reports meant for one device would reach
    // another.
    EXPECT_EQ(b.open("/dev/hidraw2#vid_2f24&pid_0001&mi_00", true, false), nullptr);
    EXPECT_EQ(b.lastError(), win_error::kFileNotFound);

    // A report the node took only in part was not sent.
    auto partial = chipNode("hidraw3", 0x2F24, kChipDescriptor);
    partial->writeLimit = 64;
    kernel().plug(partial);
    hid_device* cut = hid_open_path("/dev/hidraw3#vid_2f24&pid_0001&mi_00");
    ASSERT_NE(cut, nullptr);
    std::uint8_t report[65] = {};
    // Starts at a value that cannot be a result, to show that a failed write sets the count to 0
    // and does not leave it alone.
    unsigned long taken = 99;
    EXPECT_EQ(hid_WriteFile(cut, report, 65, &taken), 0);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(b.lastError(), win_error::kGenFailure);
    hid_close(cut);

    // Unplugged while open: reads and writes fail as on a lost device.
    hid_device* dev = hid_open_path("/dev/hidraw2#vid_3651&pid_0001&mi_00");
    ASSERT_NE(dev, nullptr);
    kernel().unplug("hidraw2");
    std::uint8_t buf[65] = {};
    // A lost device gives -1, which callers must be able to tell from the 0 of a timeout. It has
    // to come although the handle was opened while the device was still there.
    EXPECT_EQ(hid_read_timeout(dev, buf, 65, 1000), -1);
    ASSERT_NE(hid_error(dev), nullptr);
    EXPECT_STREQ(hid_error(dev), L"No such device");  // ENODEV, as the kernel says it
    unsigned long n = 0;
    EXPECT_EQ(hid_WriteFile(dev, buf, 65, &n), 0);
    hid_close(dev);
}

// --- hot-plug through the watcher ----------------------------------------------------

// A devsim chip behind a fake node: what the host writes goes to the chip
// in Windows framing, what the chip answers goes back bare.
class ChipBehindNode final : public DeviceIo {
public:
    // The thread starts in the initializer list and uses the other members at once. That works
    // because thread_ is declared last, so chip, node, path and stop flag are already built.
    ChipBehindNode(std::shared_ptr<devsim::Chip> chip, std::shared_ptr<FakeNode> node)
        : chip_(std::move(chip)), node_(std::move(node)), thread_([this] { serve(); }) {}
    ~ChipBehindNode() override {
        // The flag must be set before the join. The serving loop looks at it after at most a 20 ms
        // poll or a 2 ms sleep, so the join is short.
        stop_ = true;
        thread_.join();
    }
    // Leaves out byte 0, the id in Windows framing, because an unnumbered device sends its data
    // bare: 65 bytes become 64. The report must therefore have at least one byte.
    void queueInput(std::vector<std::uint8_t> report) override {
        ::send(node_->deviceEnd, report.data() + 1, report.size() - 1, 0);
    }
    void unplugSoon() override {}
    bool unplugged() const override { return false; }
    const std::string& path() const override { return path_; }

private:
    void serve() {
        while (!stop_) {
            // No socket exists before the host opens the node, so this waits for the first open.
            // The object can be made before the node is even plugged.
            if (node_->deviceEnd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            pollfd p{node_->deviceEnd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            Bytes wire(4096);
            const ssize_t n = ::recv(node_->deviceEnd, wire.data(), wire.size(), 0);
            if (n <= 0)
                continue;
            wire.resize(std::size_t(n));
            if (wire[0] == 0)
                wire.erase(wire.begin());  // USB drops the zero id
            // The chip expects the id in front, so a zero is put back. A host write of 65 bytes is
            // 64 on the wire and 65 again here.
            Bytes framed(1, 0);
            framed.insert(framed.end(), wire.begin(), wire.end());
            // Passing this object lets the chip answer through queueInput(), which sends to the
            // same socket the request came from.
            chip_->onWrite(framed.data(), framed.size(), *this);
        }
    }
    std::shared_ptr<devsim::Chip> chip_;
    std::shared_ptr<FakeNode> node_;
    std::string path_ = "fake";
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Guards the event list, which the manager's callback fills while the test reads it.
std::mutex g_eventsMutex;
std::vector<int> g_events;
void KVTAPP_CALL recordEvent(KVTHidManager*, int event, void*, int) {
    std::lock_guard lock(g_eventsMutex);
    g_events.push_back(event);
}
// Counts from the start of the program, as the list is never emptied. A second test with a manager
// would see the events of the first.
int eventCount(int code) {
    std::lock_guard lock(g_eventsMutex);
    return int(std::count(g_events.begin(), g_events.end(), code));
}

TEST_F(Hidraw, UdevArrivalAndRemovalReachTheManager) {
    HidManagerConfig config{};
    // The same three numbers the simulated chip is built from below, so that the manager
    // recognises it.
    config.icTable[0] = {0x3651, 0x0001, 0x0401};
    NewHidManager(nullptr, &recordEvent, &config);
    // plug() announces nothing while there is no monitor, so the test must wait until the watcher
    // has opened one; otherwise the arrival would be lost.
    ASSERT_TRUE(tervane::test::waitFor([] { return kernel().monitor() != nullptr; }));
    // Nothing there at start-up: no event.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(eventCount(HID_EVENT_CONNECTED), 0);

    auto node = chipNode("hidraw3", 0x3651, kChipDescriptor);
    auto chip = std::make_shared<devsim::Chip>(devsim::chipConfigFor(0x3651, 1, 0x0401));
    // Ready before the node is plugged, because the manager may open the node and send commands as
    // soon as the notice arrives, and needs answers.
    ChipBehindNode device(chip, node);
    kernel().plug(node, true);
    ASSERT_TRUE(tervane::test::waitFor([] { return eventCount(HID_EVENT_CONNECTED) == 1; }));
    // Shows that the manager exchanged commands with the chip before it reported the connection,
    // and did not go by the ids alone.
    EXPECT_FALSE(chip->commandBytes().empty());

    kernel().unplug("hidraw3", true);
    EXPECT_TRUE(tervane::test::waitFor([] { return eventCount(HID_EVENT_DISCONNECTED) == 1; }));
}

}  // namespace
