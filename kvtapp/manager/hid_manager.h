// The single implementation of the update-manager interface, and the
// process-wide manager state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvtapp/manager.h"
#include "manager/bound_device.h"
#include "manager/event_queue.h"

namespace KVTAppDLL {

class HidManagerClass : public HidManager {
public:
    HidManagerClass(const HidManagerConfig& config, HidEventCallback callback);

    // Slots 0-4.
    bool setHidDevice(hid_device* device) override;
    hid_device* getHidDevice() override;
    HidManagerConfig* getHidDeviceInfo() override;
    bool checkICsBinData(const unsigned char* const* images, const uint32_t* sizes) override;
    UpdateResult_E startUpdateDevice(const unsigned char* const* images,
                                     const uint32_t* sizes) override;

    // Update-mode device search on arrival (devicePath: a notice name, or
    // empty at start-up). Raises HID_EVENT_CONNECTED when found. searchMs:
    // the search's time; a look for devices already present (after a run, or
    // after a removal) makes one pass.
    bool probeUpdateDevice(std::string devicePath, std::uint16_t searchMs = 100);
    // Is a usable control-channel device bound? Forgets one whose handle is
    // gone (HID_EVENT_DISCONNECTED); notify raises HID_EVENT_NO_DEVICE when
    // none is bound.
    bool checkHidDevice(bool notify);
    // Queues an event for the callback; never waits for it.
    void postDeviceEvent(int event, const void* data, int length);
    // An update run's event: queued, and when the run was started from inside
    // a callback, delivered on the run's thread before this returns (with
    // every event queued before it). Never called with a lock held.
    void postRunEvent(int event, const void* data, int length);
    // The same delivery for what is queued now (the run's end).
    void deliverInsideCallback() { m_events.deliverHereInsideCallback(); }

    // Control channel.
    bool sendControlReport(const std::uint8_t* buffer, int length);
    bool readControlReport(std::uint8_t* buffer, int length);
    bool checkErrorPackage(const std::uint8_t* report);
    bool runHandshake();

    // Hot-plug watcher operations (hotplug_watcher.cpp).
    void ControllerPluggedIn(std::string path);
    void ControllerPluggedOut(std::string path);
    void notifyDeviceReady();
    // Starts the pump and the initial-open thread (after construction).
    // Throws std::system_error when the first cannot start (nothing runs on
    // the manager then); false when only the second could not.
    bool startBackgroundThreads();

    // Key "vid_xxxx&pid_xxxx" of the controller interface.
    std::string deviceKey() const;
    std::string subDevicePath();
    // Clears m_subDevicePath when it is set and names the same device as
    // `path`, and raises HID_EVENT_DISCONNECTED when the device had been
    // announced, unless this manager's own run holds it (the run reports it
    // at its end). True when the manager is left without a device and no run
    // of its own holds one, so it may look for another.
    bool forgetSubDevice(const std::string& path);

    // The update run's hold on the manager's devices. From its first job on,
    // a run speaks for the devices the manager announced: their removals
    // raise nothing until the run ends. At its end (flashing: the first job
    // began) the run forgets the control-channel device and the update-mode
    // device and raises one HID_EVENT_DISCONNECTED when it held either, and
    // remembers the chip it left unfinished (none after a success).
    void holdDevicesForRun();
    void endRun(bool flashing, bool succeeded, int unfinishedChip);
    // Chips a run may start at and a probe may announce: after a run that
    // left chip k unfinished, chips 0..k (chips after it are not flashed
    // before it); otherwise every chip.
    std::size_t startableChips() const;

    const HidManagerConfig& config() const { return m_config; }
    std::uint8_t icCount() const { return m_icCount; }
    // Events raised but not yet delivered, and whether the start-up open and
    // probe are over (for tests that need a quiet manager).
    std::size_t pendingEvents() { return m_events.pending(); }
    bool initialOpenDone() const { return m_initialOpenDone.load(); }

    // Progress adapter of the running update.
    void reportProgress(int blocks);

private:
    // The bound device when its handle is usable; otherwise null, after
    // forgetting a dead one (HID_EVENT_DISCONNECTED) or, with notify, raising
    // HID_EVENT_NO_DEVICE.
    kvtapp::manager::DeviceRef usableDevice(bool notify);
    void initialOpen();
    [[noreturn]] void reportPump();
    void pumpOnce();

    // The record is packed; aligned here, its 16-bit fields are too.
    alignas(4) HidManagerConfig m_config;
    HidEventCallback m_deviceCallback;
    // m_hidDevice (with its user count), m_hidDevicePath and m_subDevicePath
    // are written by the watcher threads, the operations and the update run.
    std::mutex m_deviceMutex;
    kvtapp::manager::DeviceRef m_hidDevice;  // guarded by m_deviceMutex
    std::string m_hidDevicePath;             // guarded by m_deviceMutex
    std::uint8_t m_logFlag = 1;
    // Whether the report pump reads input reports; guarded by m_deviceMutex,
    // and m_reportPumpSwitched signalled when it changes.
    std::uint8_t m_reportPumpEnabled = 0;
    std::condition_variable m_reportPumpSwitched;
    // Progress of the running update; only the run's thread writes them.
    std::int32_t m_totalBlocks = 0;
    std::int32_t m_doneBlocks = 0;
    std::int32_t m_currentBlocks = 0;
    std::string m_subDevicePath;  // guarded by m_deviceMutex
    // HID_EVENT_CONNECTED was raised for the update-mode device, and no
    // HID_EVENT_DISCONNECTED since; guarded by m_deviceMutex.
    bool m_subAnnounced = false;
    // A run of this manager holds its devices (holdDevicesForRun); guarded by
    // m_deviceMutex.
    bool m_runHoldsDevices = false;
    // The chip the last run of this manager left unfinished, -1 for none.
    std::atomic<int> m_unfinishedChip{-1};
    std::int32_t m_readDelayMs = 10;
    std::uint8_t m_outReportLength = 0;
    std::uint8_t m_inReportLength = 0;
    std::uint8_t m_icCount = 0;

    alignas(4) HidManagerConfig m_deviceInfo;  // what getHidDeviceInfo hands out
    std::atomic<bool> m_initialOpenDone{false};
    kvtapp::manager::EventQueue m_events;
};

}  // namespace KVTAppDLL

namespace kvtapp::manager {

// Every manager in creation order; managers are never destroyed, so the
// pointers stay valid after the lock is released.
std::vector<KVTAppDLL::HidManagerClass*> hidManagers();

// One update run per process.
extern std::atomic<bool> g_updateInProgress;
// The first manager has started the hot-plug watcher.
extern std::atomic<bool> g_hotplugStarted;

// Probes of update-mode devices in flight. A probe asks a chip for its device
// information; every open handle of the chip sees the answer, and whichever
// reads first takes it. A run that started talking to the chip meanwhile could
// read that answer as a block checksum, so a run waits for the probes that
// began before it, and no probe begins while a run is active.
// enterProbe: false (and nothing entered) while a run is active.
bool enterProbe();
void leaveProbe();
// Called by a run once g_updateInProgress is set: waits until every probe has
// left, or the limit has passed. False on time-out.
bool waitForProbes(std::chrono::milliseconds limit);

// The 612 bytes as NewHidManager stores them: ids of 0 become 0xFFFE.
HidManagerConfig storedConfig(const HidManagerConfig& given);
// Number of valid IcEntry records among all 100.
std::uint8_t countValidEntries(const HidManagerConfig& config);
// "vid_xxxx&pid_xxxx", lower-case hex.
std::string makeDeviceKey(std::uint16_t vendorId, std::uint16_t productId);
// Name of the control-channel error number carried in byte 8.
std::string errorPackageName(std::uint8_t code);

}  // namespace kvtapp::manager
