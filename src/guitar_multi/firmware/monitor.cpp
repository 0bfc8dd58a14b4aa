#include "monitor.h"

#include <atomic>
#include <cstring>
#include <string>

#include "device_access.h"
#include "events.h"
#include "logger.h"
#include "simulation.h"

namespace tervane::firmware {
namespace {

const logging::Logger kLog("ui::guitar_multi::firmware");

// Write-once records: filled by the first monitor start, then only read, from
// any thread. The release stores publish their contents to the callbacks.
std::atomic<shell::Shell*> g_appHandle{nullptr};
ManagerTable g_managers{};
std::atomic<bool> g_managersFilled{false};

std::mutex g_activeMutex;
ActiveDevice g_active;

int variantOf(kvt::HidManager* manager) {
    for (int i = 0; i < kVariantCount; ++i) {
        if (g_managers[i] == manager)
            return i;
    }
    return -1;
}

void handleEvent(shell::Shell& shell, kvt::HidManager* manager, int index, int code,
                 const void* data, int length) {
    const Variant& v = variant(index);
    switch (code) {
        case HID_EVENT_CONNECTED:
            if (manager) {
                ActiveDeviceLock active;
                active->manager = manager;
                active->variant = index;
            }
            emitStatus(shell, v, status::kConnected);
            break;
        case HID_EVENT_DISCONNECTED: {
            ActiveDeviceLock active;
            if (active->variant != kNoDevice && active->manager == manager)
                active->variant = kNoDevice;
            // Emitted under the lock, so a connect that races with this
            // disconnect cannot be overtaken by it on the page.
            emitStatus(shell, v, status::kNotConnected);
            break;
        }
        case HID_EVENT_UPDATING:
            emitStatus(shell, v, status::kUpdating);
            break;
        case HID_EVENT_FAILED_DEVICE_DISCONNECTED:
            emitStatus(shell, v, status::kFailedDeviceDisconnected);
            break;
        case HID_EVENT_UPDATE_PROGRESS:
            if (length == static_cast<int>(sizeof(double)) && data != nullptr) {
                double percent;
                std::memcpy(&percent, data, sizeof percent);
                emitProgress(shell, v, percent);
            } else {
                kLog.error("Invalid data length for UpdateProgress message: " +
                           std::to_string(length));
            }
            break;
        default:
            break;  // input reports, "no device" and unknown codes mean nothing here
    }
}

}  // namespace

ActiveDeviceLock::ActiveDeviceLock() : lock_(g_activeMutex), device_(&g_active) {}

void monitorStart(const shell::ShellRef& window) {
    if (g_appHandle.load(std::memory_order_acquire) == nullptr) {
        // Kept for the rest of the process and never released: the library's
        // threads may call back while the process exits.
        static const auto* kept = new shell::ShellRef(window);
        g_appHandle.store(kept->get(), std::memory_order_release);
    }
    applySimulationFromEnvironment();
    const kvt::VendorLibrary& library = kvt::vendorLibrary();
    if (g_managersFilled.load(std::memory_order_acquire))
        return;

    void* nativeWindow = window->nativeWindowHandle();
    ManagerTable created{};
    for (const Variant& v : variants()) {
        const HidManagerConfig config = buildHidManagerConfig(v);
        created[v.index] = library.newHidManager()(nativeWindow, &hidEventCallback, config.data());
        if (created[v.index] == nullptr)
            kvt::fatal("Failed to create " + std::string(v.displayName) + " manager.");
    }
    g_managers = created;
    g_managersFilled.store(true, std::memory_order_release);
    // A device the library cannot open is never reported by it: say why.
    if (!simulatedDevices()) {
        for (const device_access::BlockedDevice& d : device_access::blockedUpdateDevices())
            kLog.error(d.devnode + " found, no permission. " + device_access::permissionHint());
    }
}

void monitorStop(const shell::ShellRef&) {}

void TERVANE_KVT_CALL hidEventCallback(kvt::HidManager* manager, int code, const void* data,
                                       int length) {
    // No exception may cross into the library's thread.
    try {
        shell::Shell* shell = g_appHandle.load(std::memory_order_acquire);
        if (shell == nullptr || !g_managersFilled.load(std::memory_order_acquire)) {
            kLog.error("Callback invoked before initialization is complete.");
            return;
        }
        const int index = variantOf(manager);
        if (index < 0)
            return;
        handleEvent(*shell, manager, index, code, data, length);
    } catch (const std::exception& e) {
        kLog.error("Device event could not be handled",
                   {{"code", std::to_string(code)}, {"error", e.what()}});
    }
}

const ManagerTable* managerTable() {
    return g_managersFilled.load(std::memory_order_acquire) ? &g_managers : nullptr;
}

}  // namespace tervane::firmware
