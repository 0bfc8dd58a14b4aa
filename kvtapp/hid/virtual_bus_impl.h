// Inside the virtual bus: the plugged devices with their input queues and
// frame timing, and the bus thread that delivers hot-plug notices and
// deferred unplugs. backend_virtual.cpp puts the Backend seam on top.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>

#include "hid/virtual_bus.h"
#include "tervane/timed_tasks.h"

namespace kvtapp::hid::vbus {

using Clock = std::chrono::steady_clock;

class Bus;

// How a wait for an input report ended.
enum class Take { kReport, kTimeout, kUnplugged, kAbandoned };
// How a wait for a write's frame ended.
enum class WriteWait { kAccepted, kTimeout, kUnplugged };

class Device final : public DeviceIo, public std::enable_shared_from_this<Device> {
public:
    Device(Bus& bus, VirtualDeviceSpec spec, std::shared_ptr<DeviceBehaviour> behaviour);

    // DeviceIo (the device's side).
    void queueInput(std::vector<std::uint8_t> report) override;
    void unplugSoon() override;
    bool unplugged() const override;
    bool waitUnplugged(std::chrono::milliseconds limit) override;
    const std::string& path() const override { return spec_.path; }

    const VirtualDeviceSpec& spec() const { return spec_; }

    // One behaviour call: serialised per device, made with no bus or device
    // lock held. Afterwards an unplug the behaviour asked for happens if no
    // input report is left to read.
    bool callBehaviour(const std::function<bool(DeviceBehaviour&, DeviceIo&)>& call);

    // Waits until an input report is readable (and takes it), `deadline`
    // passes, the device is unplugged, or `abandoned` holds. `abandoned` is
    // evaluated under mutex(); whoever makes it true does so under mutex()
    // and then calls wake().
    Take takeInput(std::vector<std::uint8_t>* report, Clock::time_point deadline,
                   const std::function<bool()>& abandoned);
    // Reserves the frame a write issued now is accepted in and waits for its
    // end (not past `limit`).
    WriteWait waitWriteSlot(Clock::time_point limit);
    void flushInput() override;

    std::mutex& mutex() { return m_; }
    void wake() { cv_.notify_all(); }

    // Bus side: marks the device gone, drops its queue, wakes every waiter.
    void markUnplugged();

private:
    Clock::time_point frameEndAfter(Clock::time_point t) const;
    Clock::time_point effectiveNow(Clock::time_point now) const;  // under m_
    void unplugIfDrained();

    Bus& bus_;
    const VirtualDeviceSpec spec_;
    const std::shared_ptr<DeviceBehaviour> behaviour_;
    const Clock::time_point epoch_;  // frame grid origin: the plug time
    std::mutex behaviourMutex_;

    mutable std::mutex m_;
    std::condition_variable cv_;
    struct Input {
        std::vector<std::uint8_t> report;
        Clock::time_point readyAt;
    };
    std::deque<Input> queue_;
    bool unplugged_ = false;
    bool unplugRequested_ = false;
    Clock::time_point lastWriteFrame_{};
    Clock::time_point lastInputFrame_{};
};

class Bus final : public VirtualBus {
public:
    Bus();

    std::string plug(VirtualDeviceSpec spec, std::shared_ptr<DeviceBehaviour> behaviour) override;
    bool unplug(const std::string& path) override;
    void unplugAll() override;
    std::vector<std::string> pluggedPaths() const override;
    void setHotplugListener(HotplugListener listener) override;

    // The plugged device with this path (compared without regard to case).
    std::shared_ptr<Device> find(const std::string& path) const;
    // Unplugs this very device if it is still plugged.
    bool unplugDevice(const Device* device);
    // Runs `task` on the bus thread at `at` (tasks due at the same time run
    // in the order they were given).
    void runLater(Clock::time_point at, std::function<void()> task);

private:
    std::string generatedPath(const VirtualDeviceSpec& spec) const;  // under m_
    void unplugLocked(std::vector<std::shared_ptr<Device>>::iterator it);

    mutable std::mutex m_;
    std::vector<std::shared_ptr<Device>> devices_;  // plug order

    std::mutex listenerMutex_;
    HotplugListener listener_;

    tervane::TimedTasks tasks_;  // never stopped: the bus is never destroyed
};

Bus& bus();

}  // namespace kvtapp::hid::vbus
