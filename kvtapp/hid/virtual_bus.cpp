// The virtual bus: plugged devices, their input queues and frame timing, and
// the bus thread. See virtual_bus.h for the contract with simulated devices.
#include <algorithm>
#include <cstdio>
#include <thread>

#include "hid/virtual_bus_impl.h"
#include "module/module.h"

namespace kvtapp::hid {

VirtualBus& virtualBus() {
    return vbus::bus();
}

}  // namespace kvtapp::hid

namespace kvtapp::hid::vbus {

namespace {

// The device whose behaviour this thread is running, if any: an unplugSoon
// from inside a behaviour call waits for the call to return.
thread_local const Device* t_inBehaviour = nullptr;

// A device asked to unplug itself goes at the latest this long after asking,
// even when the host never reads the reports queued before.
constexpr auto kUnplugDrainLimit = std::chrono::milliseconds(100);

// How many frames of lateness are forgiven (see Device::effectiveNow).
constexpr int kLatenessCredit = 8;

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool samePath(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerAscii(x) == lowerAscii(y);
           });
}

}  // namespace

// ---- Device -------------------------------------------------------------

Device::Device(Bus& bus, VirtualDeviceSpec spec, std::shared_ptr<DeviceBehaviour> behaviour)
    : bus_(bus), spec_(std::move(spec)), behaviour_(std::move(behaviour)), epoch_(Clock::now()) {}

Clock::time_point Device::frameEndAfter(Clock::time_point t) const {
    const auto period = spec_.reportLatency;
    if (period.count() <= 0)
        return t;
    const auto frames = (t - epoch_) / period;  // whole frames since plugging
    return epoch_ + (frames + 1) * period;
}

Clock::time_point Device::effectiveNow(Clock::time_point now) const {
    // A host (or device) that acts within a few frames of the last frame
    // either direction used is taken to act at once: its thread woke up
    // late, which real USB hardware would not see, as the transfer would
    // have been queued in time. Without this, every late wake-up loses a
    // frame and the simulated speed drops with the machine's load.
    const auto credit = kLatenessCredit * spec_.reportLatency;
    Clock::time_point t = now;
    for (auto frame : {lastWriteFrame_, lastInputFrame_})
        if (frame <= now && now - frame <= credit && (t == now || frame > t))
            t = frame;
    return t;
}

void Device::queueInput(std::vector<std::uint8_t> report) {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (unplugged_)
            return;
        // Windows hands every input report over at the full input report
        // length of the collection.
        if (spec_.inputReportLength > 0)
            report.resize(spec_.inputReportLength, 0);
        const auto now = Clock::now();
        Clock::time_point readyAt = now;
        if (spec_.reportLatency.count() > 0) {
            readyAt =
                std::max(frameEndAfter(effectiveNow(now)), lastInputFrame_ + spec_.reportLatency);
            lastInputFrame_ = readyAt;
        }
        queue_.push_back({std::move(report), readyAt});
    }
    cv_.notify_all();
}

void Device::unplugSoon() {
    bool now = false;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (unplugged_ || unplugRequested_)
            return;
        unplugRequested_ = true;
        now = t_inBehaviour != this && queue_.empty();
    }
    std::weak_ptr<Device> self = weak_from_this();
    bus_.runLater(Clock::now() + kUnplugDrainLimit, [self] {
        if (auto device = self.lock())
            device->bus_.unplugDevice(device.get());
    });
    if (now)
        bus_.unplugDevice(this);
}

void Device::unplugIfDrained() {
    bool now = false;
    {
        std::lock_guard<std::mutex> lock(m_);
        now = unplugRequested_ && !unplugged_ && queue_.empty();
    }
    if (now)
        bus_.unplugDevice(this);
}

bool Device::unplugged() const {
    std::lock_guard<std::mutex> lock(m_);
    return unplugged_;
}

bool Device::waitUnplugged(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait_until(lock, Clock::now() + limit, [this] { return unplugged_; });
    return unplugged_;
}

bool Device::callBehaviour(const std::function<bool(DeviceBehaviour&, DeviceIo&)>& call) {
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(behaviourMutex_);
        const Device* outer = t_inBehaviour;
        t_inBehaviour = this;
        ok = behaviour_ ? call(*behaviour_, *this) : false;
        t_inBehaviour = outer;
    }
    unplugIfDrained();
    return ok;
}

Take Device::takeInput(std::vector<std::uint8_t>* report, Clock::time_point deadline,
                       const std::function<bool()>& abandoned) {
    Take result;
    bool drained = false;
    {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            if (unplugged_) {
                result = Take::kUnplugged;
                break;
            }
            if (abandoned && abandoned()) {
                result = Take::kAbandoned;
                break;
            }
            const auto now = Clock::now();
            if (!queue_.empty() && queue_.front().readyAt <= now) {
                *report = std::move(queue_.front().report);
                queue_.pop_front();
                drained = unplugRequested_ && queue_.empty();
                result = Take::kReport;
                break;
            }
            if (now >= deadline) {
                result = Take::kTimeout;
                break;
            }
            auto wakeAt = deadline;
            if (!queue_.empty())
                wakeAt = std::min(wakeAt, queue_.front().readyAt);
            if (wakeAt == Clock::time_point::max())
                cv_.wait(lock);
            else
                cv_.wait_until(lock, wakeAt);
        }
    }
    if (drained)
        bus_.unplugDevice(this);
    return result;
}

WriteWait Device::waitWriteSlot(Clock::time_point limit) {
    std::unique_lock<std::mutex> lock(m_);
    if (unplugged_)
        return WriteWait::kUnplugged;
    if (spec_.reportLatency.count() <= 0)
        return WriteWait::kAccepted;
    const auto slot =
        std::max(frameEndAfter(effectiveNow(Clock::now())), lastWriteFrame_ + spec_.reportLatency);
    if (slot > limit) {
        cv_.wait_until(lock, limit, [this] { return unplugged_; });
        return unplugged_ ? WriteWait::kUnplugged : WriteWait::kTimeout;
    }
    lastWriteFrame_ = slot;
    cv_.wait_until(lock, slot, [this] { return unplugged_; });
    return unplugged_ ? WriteWait::kUnplugged : WriteWait::kAccepted;
}

void Device::flushInput() {
    std::lock_guard<std::mutex> lock(m_);
    queue_.clear();
}

void Device::markUnplugged() {
    {
        std::lock_guard<std::mutex> lock(m_);
        unplugged_ = true;
        queue_.clear();
    }
    cv_.notify_all();
}

// ---- Bus ----------------------------------------------------------------

Bus& bus() {
    // Never destroyed: its thread and the devices' users may outlive statics.
    static Bus* const instance = new Bus();
    return *instance;
}

Bus::Bus() {
    runLater(Clock::now(), [] { nameThisThread("kvt-bus"); });
}

void Bus::runLater(Clock::time_point at, std::function<void()> task) {
    tasks_.postAt(at, std::move(task));
}

std::string Bus::generatedPath(const VirtualDeviceSpec& spec) const {
    // Like "\\?\hid#vid_2f24&pid_0001&mi_00#7&1a2b3c4d&0&0000#{4d1e55b2-...}":
    // the instance part is derived from the ids (so a replug keeps its path),
    // with the last number counting identical devices plugged at once.
    std::uint32_t hash = 2166136261u;
    auto mix = [&hash](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            hash ^= (v >> (8 * i)) & 0xFF;
            hash *= 16777619u;
        }
    };
    mix(spec.vendorId);
    mix(spec.productId);
    mix(std::uint32_t(spec.interfaceNumber));
    for (wchar_t c : spec.serialNumber)
        mix(std::uint32_t(c));
    char mi[16] = "";
    if (spec.interfaceNumber >= 0)
        std::snprintf(mi, sizeof mi, "&mi_%02x", unsigned(spec.interfaceNumber & 0xFF));
    for (unsigned k = 0;; ++k) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "\\\\?\\hid#vid_%04x&pid_%04x%s#7&%x&0&%04x#"
                      "{4d1e55b2-f16f-11cf-88cb-001111000030}",
                      unsigned(spec.vendorId), unsigned(spec.productId), mi, unsigned(hash), k);
        const std::string path = text;
        const bool taken = std::any_of(devices_.begin(), devices_.end(),
                                       [&](const auto& d) { return samePath(d->path(), path); });
        if (!taken)
            return path;
    }
}

std::string Bus::plug(VirtualDeviceSpec spec, std::shared_ptr<DeviceBehaviour> behaviour) {
    std::lock_guard<std::mutex> lock(m_);
    if (spec.path.empty()) {
        spec.path = generatedPath(spec);
    } else if (std::any_of(devices_.begin(), devices_.end(),
                           [&](const auto& d) { return samePath(d->path(), spec.path); })) {
        return std::string();
    }
    auto device = std::make_shared<Device>(*this, std::move(spec), std::move(behaviour));
    const std::string path = device->path();
    devices_.push_back(std::move(device));
    // Queued under the bus lock, so notices keep the order of the changes.
    runLater(Clock::now(), [this, path] {
        HotplugListener listener;
        {
            std::lock_guard<std::mutex> l(listenerMutex_);
            listener = listener_;
        }
        if (listener)
            listener(path, true);
    });
    return path;
}

void Bus::unplugLocked(std::vector<std::shared_ptr<Device>>::iterator it) {
    auto device = *it;
    devices_.erase(it);
    device->markUnplugged();
    const std::string path = device->path();
    runLater(Clock::now(), [this, path] {
        HotplugListener listener;
        {
            std::lock_guard<std::mutex> l(listenerMutex_);
            listener = listener_;
        }
        if (listener)
            listener(path, false);
    });
}

bool Bus::unplug(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const auto& d) { return samePath(d->path(), path); });
    if (it == devices_.end())
        return false;
    unplugLocked(it);
    return true;
}

bool Bus::unplugDevice(const Device* device) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const auto& d) { return d.get() == device; });
    if (it == devices_.end())
        return false;
    unplugLocked(it);
    return true;
}

void Bus::unplugAll() {
    std::lock_guard<std::mutex> lock(m_);
    while (!devices_.empty())
        unplugLocked(devices_.begin());
}

std::vector<std::string> Bus::pluggedPaths() const {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> paths;
    for (const auto& d : devices_)
        paths.push_back(d->path());
    return paths;
}

std::shared_ptr<Device> Bus::find(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_);
    for (const auto& d : devices_)
        if (samePath(d->path(), path))
            return d;
    return nullptr;
}

void Bus::setHotplugListener(HotplugListener listener) {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listener_ = std::move(listener);
}

}  // namespace kvtapp::hid::vbus
