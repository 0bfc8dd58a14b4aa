// The device monitor: one update manager per catalog variant in the update
// library, and the callback that turns the library's events into status and
// progress events for the page. It also keeps the active device, the record
// the upgrade run works on.
#pragma once

#include <array>
#include <mutex>
#include <string_view>

#include "catalog.h"
#include "shell.h"
#include "vendor_library.h"

namespace tervane::firmware {

// Codes the library passes to the event callback.
enum HidEvent : int {
    HID_EVENT_CONNECTED = 0,
    HID_EVENT_DISCONNECTED = 1,
    HID_EVENT_INPUT_REPORT = 2,
    HID_EVENT_NO_DEVICE = 3,
    HID_EVENT_UPDATING = 4,
    HID_EVENT_FAILED_DEVICE_DISCONNECTED = 5,
    HID_EVENT_UPDATE_PROGRESS = 6,
};

// The manager of each variant, by variant index.
using ManagerTable = std::array<kvt::HidManager*, kVariantCount>;

// A device reported connected. Guarded by the active-device lock; the
// upgrade run holds it for its whole length.
struct ActiveDevice {
    kvt::HidManager* manager = nullptr;  // meaningful only while variant != kNoDevice
    int variant = kNoDevice;
};

// Locks the records of the devices reported connected: the last report of
// each kind, which an upgrade started from that kind's page works on, and the
// last report of any kind (`*lock`), for an upgrade that names no kind. The
// lock is the service's only one.
class ActiveDeviceLock {
public:
    ActiveDeviceLock();
    ActiveDevice& operator*() { return *device_; }
    ActiveDevice* operator->() { return device_; }

    // The record of this kind ("xbox", "ps_dongle"...), or null for a name
    // that is no kind.
    ActiveDevice* ofKind(std::string_view kind);

    // Clears every record that holds `manager`.
    void forget(kvt::HidManager* manager);

private:
    std::unique_lock<std::mutex> lock_;
    ActiveDevice* device_;
};

// First call: keeps `window` as the handle events go out through, loads the
// library and creates the eight managers on this (the UI) thread, which the
// library's device-arrival watcher attaches to; then delivers the statuses
// the managers reported while they were being created. Later calls send
// the last statuses again (replayStates). A library that cannot be loaded or a manager it refuses
// ends the program.
void monitorStart(const shell::ShellRef& window);

// Changes nothing: the managers keep running until the process ends, so a
// device plugged in after a page closed is still reported.
void monitorStop(const shell::ShellRef& window);

// The callback handed to every manager; runs on the library's threads.
void TERVANE_KVT_CALL hidEventCallback(kvt::HidManager* manager, int code, const void* data,
                                       int length);

// The managers, or null before the first monitor start has created all eight.
const ManagerTable* managerTable();

}  // namespace tervane::firmware
