// The watcher logic, once for every notice source.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "hid/backend.h"
#include "hid/virtual_bus.h"
#include "log/log.h"
#include "manager/hid_manager.h"
#include "manager/hotplug.h"
#include "manager/packet_link.h"
#include "manager/timing.h"
#include "module/module.h"

namespace kvtapp::manager {

std::string makeNoticeName(std::string name) {
    for (char& c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

bool isSameDevicePath(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    if (n <= 2)
        return true;
    return a.compare(0, n - 2, b, 0, n - 2) == 0;
}

namespace {

// Notices wait here for the watcher thread, which handles them one at a time
// in arrival order. The sources (the window hook, the bus) only queue, so a
// device that never answers a probe holds the watcher, not the window.
// The end of an update run queues a probe of its own: arrivals meanwhile
// were not probed (a run has the chips), and devices were lost.
struct Notice {
    enum class Kind { kArrival, kRemoval, kProbeAfterRun } kind;
    std::string name;                                     // arrival, removal
    const KVTAppDLL::HidManagerClass* skipped = nullptr;  // probe after a run
};

struct NoticeQueue {
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<Notice> notices;  // guarded by mutex
    std::condition_variable arrived;
    std::uint64_t arrivals = 0;  // arrival notices queued so far; guarded by mutex
    std::size_t handling = 0;    // guarded by mutex
    bool running = false;        // guarded by mutex
};

NoticeQueue& noticeQueue() {
    static NoticeQueue* const q = new NoticeQueue;  // the watcher never ends
    return *q;
}

// Probes for devices already present: one search pass, with no wait after
// it, so that a process with many managers does not hold the watcher.
constexpr std::uint16_t kOnePassMs = 20;

void handleArrival(const std::string& rawName) {
    const std::string name = makeNoticeName(rawName);
    log::forward(log::kInfo, "WM_DEVICECHANGE DeviceIn() " + name, true);
    for (KVTAppDLL::HidManagerClass* m : hidManagers()) {
        if (name.find(m->deviceKey()) != std::string::npos)
            m->ControllerPluggedIn(name);
        if (!g_updateInProgress.load() && m->subDevicePath().empty())
            m->probeUpdateDevice(name);
    }
}

void handleRemoval(const std::string& rawName) {
    const std::string name = makeNoticeName(rawName);
    log::forward(log::kInfo, "WM_DEVICECHANGE DeviceOut() " + name, true);
    std::vector<KVTAppDLL::HidManagerClass*> bereft;
    for (KVTAppDLL::HidManagerClass* m : hidManagers()) {
        if (name.find(m->deviceKey()) != std::string::npos)
            m->ControllerPluggedOut(name);
        if (m->forgetSubDevice(name))
            bereft.push_back(m);
    }
    // Another device of such a manager may still be present (the chips of
    // one controller leave one by one). During a run the probe stays out;
    // the run's end probes instead.
    for (KVTAppDLL::HidManagerClass* m : bereft) {
        if (!g_updateInProgress.load() && m->subDevicePath().empty())
            m->probeUpdateDevice("", kOnePassMs);
    }
}

void handleProbeAfterRun(const KVTAppDLL::HidManagerClass* skipped) {
    for (KVTAppDLL::HidManagerClass* m : hidManagers()) {
        if (m != skipped && !g_updateInProgress.load() && m->subDevicePath().empty())
            m->probeUpdateDevice("", kOnePassMs);
    }
}

[[noreturn]] void watcherLoop() {
    nameThisThread("kvt-watcher");
    NoticeQueue& q = noticeQueue();
    std::unique_lock lock(q.mutex);
    for (;;) {
        q.queued.wait(lock, [&] { return !q.notices.empty(); });
        const Notice notice = std::move(q.notices.front());
        q.notices.pop_front();
        ++q.handling;
        lock.unlock();
        try {
            switch (notice.kind) {
                case Notice::Kind::kArrival:
                    handleArrival(notice.name);
                    break;
                case Notice::Kind::kRemoval:
                    handleRemoval(notice.name);
                    break;
                case Notice::Kind::kProbeAfterRun:
                    handleProbeAfterRun(notice.skipped);
                    break;
            }
        } catch (...) {
            // A notice that cannot be handled is lost, as one the window
            // never received; the watcher goes on with the next.
        }
        lock.lock();
        --q.handling;
    }
}

// Starts the watcher thread unless it runs. Throws when it cannot start.
void startWatcher() {
    NoticeQueue& q = noticeQueue();
    std::lock_guard lock(q.mutex);
    if (q.running)
        return;
    startDetachedThread(watcherLoop);
    q.running = true;
}

void queueNotice(Notice notice) {
    NoticeQueue& q = noticeQueue();
    const bool arrival = notice.kind == Notice::Kind::kArrival;
    {
        std::lock_guard lock(q.mutex);
        q.notices.push_back(std::move(notice));
        if (arrival)
            ++q.arrivals;
    }
    q.queued.notify_one();
    if (arrival)
        q.arrived.notify_all();
}

void queueNotice(std::string name, bool arrived) {
    queueNotice(Notice{arrived ? Notice::Kind::kArrival : Notice::Kind::kRemoval, std::move(name)});
}

}  // namespace

void startHotplugForManager(void* notifyWindow, KVTAppDLL::HidManagerClass& manager) {
    // Called with the manager list locked, so never by two managers at once.
    if (!g_hotplugStarted.load()) {
        hid_init();
        // Each start is done once; one that fails throws, the manager is not
        // made, and the next manager tries again from there.
        startWatcher();
        platform::startNotices(notifyWindow);
        if (hid::usingVirtualBus()) {
            // Simulated devices announce themselves on the bus, not to a
            // window, in plug order; names get the terminating zero a Windows
            // notice carries.
            hid::virtualBus().setHotplugListener([](const std::string& path, bool arrived) {
                try {
                    queueNotice(path + '\0', arrived);
                } catch (...) {
                    // Lost, as a notice the window never received.
                }
            });
        }
        g_hotplugStarted = true;
    }
    // Managers for a real controller interface also register the creating
    // thread's active window.
    if (manager.config().vendorId != 0xFFFE || manager.config().productId != 0xFFFE)
        hid_init_hotplug();
}

void onDeviceArrival(std::string name) {
    queueNotice(std::move(name), true);
}

void onDeviceRemoval(std::string name) {
    queueNotice(std::move(name), false);
}

void probeAfterRun(const KVTAppDLL::HidManagerClass* skipped) {
    queueNotice(Notice{Notice::Kind::kProbeAfterRun, {}, skipped});
}

std::uint64_t arrivalsQueued() {
    NoticeQueue& q = noticeQueue();
    std::lock_guard lock(q.mutex);
    return q.arrivals;
}

void waitForArrival(std::uint64_t seen, std::chrono::steady_clock::time_point until) {
    NoticeQueue& q = noticeQueue();
    std::unique_lock lock(q.mutex);
    q.arrived.wait_until(lock, until, [&] { return q.arrivals != seen; });
}

bool arrivalsNoticed() {
    return g_hotplugStarted.load() && (hid::usingVirtualBus() || platform::noticesRunning());
}

std::size_t noticesPending() {
    NoticeQueue& q = noticeQueue();
    std::lock_guard lock(q.mutex);
    return q.notices.size() + q.handling;
}

}  // namespace kvtapp::manager

namespace KVTAppDLL {

using namespace kvtapp::manager;

bool HidManagerClass::forgetSubDevice(const std::string& path) {
    std::lock_guard lock(m_deviceMutex);
    if (m_subDevicePath.empty() || !isSameDevicePath(path, m_subDevicePath))
        return false;
    m_subDevicePath.clear();
    if (m_runHoldsDevices)
        return false;  // the run raises the DISCONNECTED when it ends
    // Queued under the lock, in step with the probe that recorded the path.
    // Whoever runs an update meanwhile: another manager's run does not
    // speak for this manager's devices.
    if (m_subAnnounced) {
        m_subAnnounced = false;
        postDeviceEvent(HID_EVENT_DISCONNECTED, nullptr, 0);
    }
    return true;
}

void HidManagerClass::ControllerPluggedIn(std::string path) {
    if (checkHidDevice(false))
        return;
    sleepMs(timings().pluggedInDelayMs.load());
    OwnedDevice device(hid_open_path(path.c_str()));
    if (!device)
        return;
    unsigned short vid = 0, pid = 0, usage = 0, usagePage = 0;
    hid_getVidAndPid(device.get(), &vid, &pid, &usage, &usagePage);
    if (vid != m_config.vendorId || pid != m_config.productId || usage != m_config.usage ||
        usagePage != m_config.usagePage)
        return;
    {
        std::lock_guard lock(m_deviceMutex);
        // The initial open may have bound the same controller meanwhile.
        if (m_hidDevice)
            return;
        auto bound = std::make_shared<BoundDevice>(device.release());
        bound->closeWhenReleased();
        m_hidDevice = std::move(bound);
        m_hidDevicePath = path;
    }
    kvtapp::log::forward(kvtapp::log::kInfo, "ControllerPluggedIn(), m_hidDevicePath:" + path,
                         m_logFlag);
    notifyDeviceReady();
}

void HidManagerClass::ControllerPluggedOut(std::string path) {
    DeviceRef closing;
    {
        std::lock_guard lock(m_deviceMutex);
        if (!isSameDevicePath(path, m_hidDevicePath))
            return;
        closing = std::move(m_hidDevice);
        m_hidDevice = nullptr;
        m_hidDevicePath.clear();
    }
    kvtapp::log::forward(kvtapp::log::kInfo, "ControllerPluggedOut, devicePath:" + path, m_logFlag);
    // Closed now, or by the last transfer still using it.
    if (closing)
        closing->closeWhenReleased();
    closing.reset();
    postDeviceEvent(HID_EVENT_DISCONNECTED, nullptr, 0);
}

void HidManagerClass::notifyDeviceReady() {
    sleepMs(10);
    runHandshake();
    postDeviceEvent(HID_EVENT_CONNECTED, nullptr, 0);
}

bool HidManagerClass::startBackgroundThreads() {
    kvtapp::startDetachedThread([this] {
        kvtapp::nameThisThread("kvt-pump");
        reportPump();
    });
    try {
        kvtapp::startDetachedThread([this] {
            kvtapp::nameThisThread("kvt-open");
            try {
                initialOpen();
            } catch (...) {
                // The controller is then found by its next arrival notice.
            }
            m_initialOpenDone = true;
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void HidManagerClass::initialOpen() {
    sleepMs(10);
    OwnedDevice opened;
    std::string openedPath;
    hid_device_info* list = hid_enumerate(m_config.vendorId, m_config.productId);
    for (hid_device_info* e = list; e != nullptr; e = e->next) {
        if (e->vendor_id != m_config.vendorId || e->product_id != m_config.productId ||
            e->usage != m_config.usage || e->usage_page != m_config.usagePage)
            continue;
        opened.reset(hid_open_path(e->path));
        if (opened) {
            openedPath = e->path;
            break;
        }
    }
    hid_free_enumeration(list);
    bool bound = false;
    if (opened) {
        std::lock_guard lock(m_deviceMutex);
        // An arrival notice may have bound the controller meanwhile; then
        // the handle opened here is closed again.
        if (!m_hidDevice) {
            auto device = std::make_shared<BoundDevice>(opened.release());
            device->closeWhenReleased();
            m_hidDevice = std::move(device);
            m_hidDevicePath = openedPath;
            bound = true;
        }
    }
    if (bound && checkHidDevice(false)) {
        sleepMs(timings().initialAnnounceDelayMs.load());
        kvtapp::log::forward(kvtapp::log::kInfo,
                             "Init Open Device In, m_hidDevicePath" + openedPath, m_logFlag);
        notifyDeviceReady();
    }
    if (!g_updateInProgress.load())
        probeUpdateDevice("");
}

void HidManagerClass::reportPump() {
    // Nothing in the library turns the pump on; it sleeps until something
    // does. It is kept so that HID_EVENT_INPUT_REPORT has a place to come
    // from.
    for (;;) {
        try {
            pumpOnce();
        } catch (...) {
            sleepMs(500);
        }
    }
}

void HidManagerClass::pumpOnce() {
    {
        std::unique_lock lock(m_deviceMutex);
        m_reportPumpSwitched.wait(lock, [this] { return m_reportPumpEnabled != 0; });
    }
    const DeviceRef device = usableDevice(false);
    if (!device) {
        sleepMs(500);
        return;
    }
    sleepMs(1);
    std::uint8_t buffer[256] = {};
    unsigned long bytes = 0;
    // Overlapped devices wait 10 ms for a report, others block.
    if (hid_ReadFile(device->get(), buffer, m_inReportLength, &bytes) > 0) {
        const CallbackScope callback;
        m_deviceCallback(this, HID_EVENT_INPUT_REPORT, buffer, m_inReportLength);
    }
}

}  // namespace KVTAppDLL
