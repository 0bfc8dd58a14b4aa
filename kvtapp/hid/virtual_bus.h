// The virtual bus: an in-process set of simulated HID devices behind the
// backend seam (backend.h). Simulated devices (devsim/) describe themselves
// with a VirtualDeviceSpec and react to what the host sends through a
// DeviceBehaviour; the host side sees them exactly as it sees real devices:
// Windows-style lower-case interface paths, attributes, capabilities, strings,
// report I/O with the same blocking and error rules.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hid/backend.h"

namespace kvtapp::hid {

class VirtualBus;

struct VirtualDeviceSpec {
    // e.g.
    // "\\\\?\\hid#vid_2f24&pid_0001&mi_00#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"
    // Leave empty to have the bus make one from the ids (and interfaceNumber).
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t versionNumber = 0x0100;
    int interfaceNumber = -1;  // >= 0 adds "&mi_xx" to a generated path
    std::uint16_t usagePage = 0;
    std::uint16_t usage = 0;
    std::uint16_t inputReportLength = 65;
    std::uint16_t outputReportLength = 65;
    std::uint16_t featureReportLength = 0;
    bool hasOutputValueCap = true;  // getOutputValueCapReportId answers outputValueCapReportId
    std::uint8_t outputValueCapReportId = 0;
    std::wstring serialNumber;
    std::wstring manufacturer;
    std::wstring product;
    std::vector<std::wstring> indexedStrings;  // index 1.. map to [0..]
    // Cost of each report in each direction, modelled as a USB frame period:
    // time is cut into frames of this length from the moment of plugging, and
    // each direction carries at most one report per frame. A write is
    // accepted at the end of the frame it was issued in (or of the next free
    // frame), a queued input report becomes readable at the end of the frame
    // it was queued in (or of the next free one). Deadlines are absolute, so
    // a stream of reports costs exactly one period each however late the
    // host's sleeps wake up: a call made within eight frames of the last
    // frame used counts as made at that frame's end (1 ms = full-speed
    // interrupt timing: a write/answer exchange costs 2 ms). Zero by
    // default (no delay).
    std::chrono::microseconds reportLatency{0};
};

// What a simulated device does with what the host sends. Calls are made on
// the host's thread with no bus lock held, one at a time per device. Answers
// go back through DeviceIo.
class DeviceIo;
class DeviceBehaviour {
public:
    virtual ~DeviceBehaviour() = default;
    // WriteFile of a report (download channel). Return false to make the
    // write fail (as a device that stalls the transfer).
    virtual bool onWrite(const std::uint8_t* data, std::size_t length, DeviceIo& io) = 0;
    // HidD_SetOutputReport (control channel).
    virtual bool onSetOutputReport(const std::uint8_t* data, std::size_t length, DeviceIo& io) {
        (void)data, (void)length, (void)io;
        return false;
    }
    // HidD_GetInputReport: fill `data` (byte 0 holds the wanted report id).
    // May block to model a device that does not answer; it is woken (and
    // should return false) when the device is unplugged.
    virtual bool onGetInputReport(std::uint8_t* data, std::size_t length, DeviceIo& io) {
        (void)data, (void)length, (void)io;
        return false;
    }
    // A bounded ReadFile on this device ran out of time with no report: the
    // host has given up waiting for an answer.
    virtual void onReadTimedOut(DeviceIo& io) { (void)io; }
    virtual bool onSetFeature(const std::uint8_t* data, std::size_t length, DeviceIo& io) {
        (void)data, (void)length, (void)io;
        return false;
    }
    virtual bool onGetFeature(std::uint8_t* data, std::size_t length, DeviceIo& io) {
        (void)data, (void)length, (void)io;
        return false;
    }
};

// The device side of one plugged device.
class DeviceIo {
public:
    virtual ~DeviceIo() = default;
    // Queues an input report for ReadFile / overlapped reads (the first byte
    // is the report id, as Windows delivers it).
    virtual void queueInput(std::vector<std::uint8_t> report) = 0;
    // Unplugs this device once the current call has returned (the device
    // itself, e.g. a chip rebooting or a fault). Input reports queued before
    // the request stay readable: the unplug happens when the host has read
    // them all, or 100 ms after the request at the latest.
    virtual void unplugSoon() = 0;
    // Drops the input reports queued and not yet read (HidD_FlushQueue on
    // the virtual bus). Devices of the other buses keep them.
    virtual void flushInput() {}
    // True once the device has been unplugged.
    virtual bool unplugged() const = 0;
    // Blocks until the device is unplugged or `limit` has passed; returns
    // unplugged(). For behaviours that model a device that does not answer.
    virtual bool waitUnplugged(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!unplugged() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return unplugged();
    }
    virtual const std::string& path() const = 0;
};

class VirtualBus {
public:
    // Plugs a device; returns its path (generated when the description has none:
    // the same ids plug again under the same path, like a device replugged
    // into the same port). Notifies the hot-plug listener with arrived =
    // true. Returns an empty string when a device with that path (compared
    // without regard to case, as Windows does) is already plugged.
    virtual std::string plug(VirtualDeviceSpec spec,
                             std::shared_ptr<DeviceBehaviour> behaviour) = 0;
    // Unplugs by path: open handles fail from then on with the
    // device-not-connected error, blocked reads return failure, the listener
    // is told (arrived = false). False when no such device is plugged.
    virtual bool unplug(const std::string& path) = 0;
    virtual void unplugAll() = 0;
    virtual std::vector<std::string> pluggedPaths() const = 0;

    // One listener (the hot-plug watcher); notices are delivered on a bus
    // thread in the order plug/unplug happened, never on the caller's thread.
    virtual void setHotplugListener(HotplugListener listener) = 0;

protected:
    ~VirtualBus() = default;
};

// The process's bus (created on first use, never destroyed).
VirtualBus& virtualBus();

}  // namespace kvtapp::hid
