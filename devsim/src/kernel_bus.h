// What the buses whose devices the kernel carries (uhid, umockdev's testbed)
// have in common: their devices by path, under one lock, and a host that
// hears of them through udev rather than from the bus; and for each device,
// its path and how it leaves when it asks to (a chip's reboot).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hid/virtual_bus.h"

namespace devsim {

// How long a device that asked to go stays, so that the host can read the
// answer it sent last (a chip's reboot).
inline constexpr auto kUnplugDelay = std::chrono::milliseconds(100);

class KernelDevice : public kvtapp::hid::DeviceIo {
public:
    // unplugMe: has the bus unplug the device at `path`.
    KernelDevice(std::string path, std::function<void(const std::string&)> unplugMe)
        : path_(std::move(path)), unplugMe_(std::move(unplugMe)) {}

    void unplugSoon() override { unplugRequested_ = true; }
    bool unplugged() const override { return gone_; }
    const std::string& path() const override { return path_; }

protected:
    // On the device's reader thread, after each exchange: when the device
    // asked to go, it stays for kUnplugDelay, then its bus unplugs it. True then; the caller
    // returns at once and touches nothing of the device, which unplugging destroys.
    bool leaveIfAsked() {
        if (!unplugRequested_.exchange(false))
            return false;
        beforeLeaving();
        std::this_thread::sleep_for(kUnplugDelay);
        const auto unplugMe = unplugMe_;
        const std::string path = path_;
        unplugMe(path);
        return true;
    }

    // A bus that holds input reports back until the host reads sends what it
    // still holds here, before the device leaves.
    virtual void beforeLeaving() {}

    const std::string path_;
    std::atomic<bool> gone_{false};  // stopped: reports are dropped

private:
    const std::function<void(const std::string&)> unplugMe_;
    std::atomic<bool> unplugRequested_{false};
};

template <class Entry>
class KernelBus : public kvtapp::hid::VirtualBus {
public:
    void unplugAll() override {
        for (const std::string& path : pluggedPaths())
            unplug(path);
    }

    std::vector<std::string> pluggedPaths() const override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> paths;
        for (const auto& entry : devices_)
            paths.push_back(entry.first);
        return paths;
    }

    // The kernel tells the host itself.
    void setHotplugListener(kvtapp::hid::HotplugListener) override {}

protected:
    mutable std::mutex mutex_;
    std::map<std::string, Entry> devices_;
};

}  // namespace devsim
