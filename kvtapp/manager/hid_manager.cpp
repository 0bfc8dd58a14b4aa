// Manager creation, the first three virtual slots, device checks, the
// update-mode device probe and event posting.
#include "manager/hid_manager.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>

#include "manager/hotplug.h"
#include "manager/packet_link.h"

namespace kvtapp::manager {

std::atomic<bool> g_updateInProgress{false};
std::atomic<bool> g_hotplugStarted{false};

namespace {

struct ManagerList {
    std::mutex mutex;
    std::vector<KVTAppDLL::HidManagerClass*> managers;  // guarded by mutex
};

ManagerList& managerList() {
    // Never destroyed: watcher threads walk it until the process ends.
    static ManagerList* const list = new ManagerList;
    return *list;
}

constexpr std::size_t kHeaderSize = 12;

struct ProbeGate {
    std::mutex mutex;
    std::condition_variable left;
    int inFlight = 0;  // guarded by mutex
};

ProbeGate& probeGate() {
    static ProbeGate* const gate = new ProbeGate;  // used by detached threads
    return *gate;
}

}  // namespace

// The flag is read under the gate's lock and the run sets it before it takes
// the lock to wait, so a probe either sees the run and stays out, or is
// counted before the run looks.
bool enterProbe() {
    ProbeGate& gate = probeGate();
    std::lock_guard lock(gate.mutex);
    if (g_updateInProgress.load())
        return false;
    ++gate.inFlight;
    return true;
}

void leaveProbe() {
    ProbeGate& gate = probeGate();
    {
        std::lock_guard lock(gate.mutex);
        --gate.inFlight;
    }
    gate.left.notify_all();
}

bool waitForProbes(std::chrono::milliseconds limit) {
    ProbeGate& gate = probeGate();
    std::unique_lock lock(gate.mutex);
    return gate.left.wait_for(lock, limit, [&] { return gate.inFlight == 0; });
}

std::vector<KVTAppDLL::HidManagerClass*> hidManagers() {
    std::lock_guard lock(managerList().mutex);
    return managerList().managers;
}

HidManagerConfig storedConfig(const HidManagerConfig& given) {
    HidManagerConfig stored = given;
    if (stored.vendorId == 0 || stored.productId == 0) {
        stored.vendorId = 0xFFFE;
        stored.productId = 0xFFFE;
    }
    return stored;
}

std::uint8_t countValidEntries(const HidManagerConfig& config) {
    std::uint8_t count = 0;
    for (const IcEntry& e : config.icTable) {
        if (e.vendorId != 0 && e.productId != 0 && e.chipId != 0)
            ++count;
    }
    return count;
}

std::string makeDeviceKey(std::uint16_t vendorId, std::uint16_t productId) {
    char key[32];
    std::snprintf(key, sizeof key, "vid_%04x&pid_%04x", unsigned(vendorId), unsigned(productId));
    return key;
}

}  // namespace kvtapp::manager

namespace KVTAppDLL {

using namespace kvtapp::manager;

HidManagerClass::HidManagerClass(const HidManagerConfig& config, HidEventCallback callback)
    : m_config(storedConfig(config)),
      m_deviceCallback(callback),
      m_outReportLength(config.outputReportLength),
      m_inReportLength(config.inputReportLength),
      m_icCount(countValidEntries(config)),
      m_deviceInfo(m_config),
      m_events([this](int event, void* data, int length) {
          if (m_deviceCallback != nullptr)
              m_deviceCallback(this, event, data, length);
      }) {}

// The slots are called across the library boundary: nothing may unwind out
// of them (an allocation or a thread start that fails ends the call with the
// slot's failure value).

bool HidManagerClass::setHidDevice(hid_device* device) {
    try {
        DeviceRef previous;
        {
            std::lock_guard lock(m_deviceMutex);
            if (!m_hidDevice || m_hidDevice->get() != device) {
                previous = std::move(m_hidDevice);
                m_hidDevice = device != nullptr ? std::make_shared<BoundDevice>(device) : nullptr;
            }
        }
        // The previous device is forgotten, not closed: it may be the
        // caller's, still in use elsewhere.
        if (previous)
            previous->keepOpen();
        return runHandshake();
    } catch (...) {
        return false;
    }
}

hid_device* HidManagerClass::getHidDevice() {
    try {
        DeviceRef device = usableDevice(true);
        return device ? device->get() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

HidManagerConfig* HidManagerClass::getHidDeviceInfo() {
    return &m_deviceInfo;
}

DeviceRef HidManagerClass::usableDevice(bool notify) {
    DeviceRef device;
    {
        std::lock_guard lock(m_deviceMutex);
        if (m_hidDevice && osHandleOf(m_hidDevice->get()) != nullptr)
            return m_hidDevice;
        device = std::move(m_hidDevice);
        m_hidDevice = nullptr;
        if (device)
            m_hidDevicePath.clear();
    }
    if (device)
        postDeviceEvent(HID_EVENT_DISCONNECTED, nullptr, 0);
    else if (notify)
        postDeviceEvent(HID_EVENT_NO_DEVICE, nullptr, 0);
    return nullptr;
}

bool HidManagerClass::checkHidDevice(bool notify) {
    return usableDevice(notify) != nullptr;
}

void HidManagerClass::holdDevicesForRun() {
    std::lock_guard lock(m_deviceMutex);
    m_runHoldsDevices = true;
}

void HidManagerClass::endRun(bool flashing, bool succeeded, int unfinishedChip) {
    if (!flashing)
        return;
    m_unfinishedChip = succeeded ? -1 : unfinishedChip;
    // Declared before the lock: a device the watcher bound is closed once
    // the lock is released (one the caller bound is only forgotten).
    DeviceRef forgotten;
    std::lock_guard lock(m_deviceMutex);
    const bool held = m_subAnnounced || m_hidDevice != nullptr;
    forgotten = std::move(m_hidDevice);
    m_hidDevice = nullptr;
    m_hidDevicePath.clear();
    // The update-mode device the manager announced is spent: it rebooted, or
    // was left half-flashed and is announced again when it comes back.
    m_subDevicePath.clear();
    m_subAnnounced = false;
    m_runHoldsDevices = false;
    if (held)
        postDeviceEvent(HID_EVENT_DISCONNECTED, nullptr, 0);
}

std::size_t HidManagerClass::startableChips() const {
    const int unfinished = m_unfinishedChip.load();
    if (unfinished < 0 || unfinished >= m_icCount)
        return m_icCount;
    return std::size_t(unfinished) + 1;
}

void HidManagerClass::postDeviceEvent(int event, const void* data, int length) {
    m_events.post(event, data, length);
}

void HidManagerClass::postRunEvent(int event, const void* data, int length) {
    m_events.post(event, data, length);
    m_events.deliverHereInsideCallback();
}

bool HidManagerClass::probeUpdateDevice(std::string devicePath, std::uint16_t searchMs) {
    std::vector<std::uint16_t> chipIds;
    std::vector<VidPid> pairs;
    for (int k = 0; k < m_icCount; ++k) {
        const IcEntry& e = m_config.icTable[k];
        chipIds.push_back(e.chipId);
        const VidPid pair{e.vendorId, e.productId};
        if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end())
            pairs.push_back(pair);
    }
    // A chip after one that the last run left unfinished is not announced:
    // flashing cannot start there.
    chipIds.resize(startableChips());
    if (!devicePath.empty()) {
        bool ours = false;
        for (const VidPid& pair : pairs)
            ours = ours || devicePath.find(makeDeviceKey(pair.vendorId, pair.productId)) !=
                               std::string::npos;
        if (!ours)
            return false;
    }
    if (!enterProbe())
        return false;  // a run has the chips now; the watcher probes again after it
    struct Leave {
        ~Leave() { leaveProbe(); }
    } leave;
    FoundDevice found = findUpdateDevice(pairs, chipIds, searchMs);
    if (!found.device)
        return false;
    DeviceInfo info;
    const bool answered =
        queryDeviceInfo(osHandleOf(found.device.get()), &info, IoBound::kDeviceInfo);
    // The path kept is the one of the device that answered, in the form a
    // removal notice names it, so its removal is recognised whether it was
    // found at start-up or on arrival. A device already recorded (another
    // probe got there first) is neither replaced nor announced twice.
    // The event is queued under the lock, so that a removal handled at the
    // same time queues its DISCONNECTED after it, never before.
    std::lock_guard lock(m_deviceMutex);
    if (m_subDevicePath.empty()) {
        m_subDevicePath = makeNoticeName(found.path) + '\0';
        if (answered && !m_subAnnounced) {
            m_subAnnounced = true;
            const std::uint16_t word = info.chipId == chipIds.front() ? info.valueWord1 : 0;
            postDeviceEvent(HID_EVENT_CONNECTED, &word, sizeof word);
        }
    }
    // The update run searches again; the device found here is closed now.
    return true;
}

std::string HidManagerClass::deviceKey() const {
    return makeDeviceKey(m_config.vendorId, m_config.productId);
}

std::string HidManagerClass::subDevicePath() {
    std::lock_guard lock(m_deviceMutex);
    return m_subDevicePath;
}

}  // namespace KVTAppDLL

KVTAPP_EXPORT KVTHidManager* KVTAPP_CALL NewHidManager(void* notifyWindow,
                                                       HidEventCallback callback,
                                                       const HidManagerConfig* config) {
    using namespace kvtapp::manager;
    try {
        if (config == nullptr)
            return nullptr;
        ManagerList& list = managerList();
        // Held until the manager is complete: a manager joins the list (and
        // can be returned for its header, or reached by the watcher) only
        // once its threads run.
        std::lock_guard lock(list.mutex);
        for (KVTAppDLL::HidManagerClass* m : list.managers) {
            // Against the stored header: a record with an id of 0 was
            // stored with 0xFFFE and so never matches.
            if (std::memcmp(&m->config(), config, kHeaderSize) == 0)
                return m;
        }
        auto created = std::make_unique<KVTAppDLL::HidManagerClass>(*config, callback);
        list.managers.reserve(list.managers.size() + 1);
        startHotplugForManager(notifyWindow, *created);
        if (!created->startBackgroundThreads()) {
            // A thread of its own already runs on it: it can be neither
            // used nor freed, and stays out of the list.
            created.release();
            return nullptr;
        }
        list.managers.push_back(created.get());
        return created.release();
    } catch (...) {
        return nullptr;
    }
}
