#include "monitor.h"

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// The kinds of the catalog, each with its own record of the device last
// reported: two controllers of different kinds may be plugged at once, and a
// page must flash only its own.
constexpr std::array<std::string_view, 4> kKinds{"xbox", "xbox_dongle", "ps", "ps_dongle"};

struct ActiveDevices {
    ActiveDevice last;  // of any kind
    std::array<ActiveDevice, kKinds.size()> byKind;
};

std::mutex g_activeMutex;
ActiveDevices g_active;

// Statuses reported before the monitor is ready. The library starts looking
// for devices as soon as a manager exists, so a device already plugged in is
// often reported while monitorStart is still creating the other managers.
// The last status of each manager is kept here and delivered by monitorStart
// once the manager table is filled; until then (and while it delivers) every
// callback only records. Progress that early means nothing and is dropped.
std::atomic<bool> g_ready{false};
std::mutex g_earlyMutex;
std::vector<std::pair<kvt::HidManager*, int>> g_early;

int variantOf(kvt::HidManager* manager) {
    for (int i = 0; i < kVariantCount; ++i) {
        if (g_managers[i] == manager)
            return i;
    }
    return -1;
}

bool isStatusCode(int code) {
    return code == HID_EVENT_CONNECTED || code == HID_EVENT_DISCONNECTED ||
           code == HID_EVENT_UPDATING || code == HID_EVENT_FAILED_DEVICE_DISCONNECTED;
}

// True when the event was kept for later (the monitor is not ready yet).
bool keepIfEarly(kvt::HidManager* manager, int code) {
    if (g_ready.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> lock(g_earlyMutex);
    if (g_ready.load(std::memory_order_relaxed))
        return false;
    kLog.debug("Callback invoked before initialization is complete; kept until it is",
               {{"code", std::to_string(code)}});
    if (!isStatusCode(code))
        return true;
    for (auto& [kept, keptCode] : g_early) {
        if (kept == manager) {
            keptCode = code;
            return true;
        }
    }
    g_early.emplace_back(manager, code);
    return true;
}

void handleEvent(shell::Shell& shell, kvt::HidManager* manager, int index, int code,
                 const void* data, int length) {
    const Variant& v = variant(index);
    switch (code) {
        case HID_EVENT_CONNECTED:
            if (manager) {
                ActiveDeviceLock active;
                *active = ActiveDevice{manager, index};
                if (ActiveDevice* ofKind = active.ofKind(v.kind))
                    *ofKind = ActiveDevice{manager, index};
            }
            emitStatus(shell, v, status::kConnected);
            break;
        case HID_EVENT_DISCONNECTED: {
            ActiveDeviceLock active;
            active.forget(manager);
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

// Delivers the kept statuses, then lets callbacks through. Statuses reported
// meanwhile are kept too and delivered in a further round, so none of them is
// overtaken by an older one.
void deliverEarlyStatuses(shell::Shell& shell) {
    for (;;) {
        std::vector<std::pair<kvt::HidManager*, int>> batch;
        {
            std::lock_guard<std::mutex> lock(g_earlyMutex);
            if (g_early.empty()) {
                g_ready.store(true, std::memory_order_release);
                return;
            }
            batch.swap(g_early);
        }
        for (const auto& [manager, code] : batch) {
            const int index = variantOf(manager);
            if (index >= 0)
                handleEvent(shell, manager, index, code, nullptr, 0);
        }
    }
}

}  // namespace

ActiveDeviceLock::ActiveDeviceLock() : lock_(g_activeMutex), device_(&g_active.last) {}

ActiveDevice* ActiveDeviceLock::ofKind(std::string_view kind) {
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        if (kKinds[i] == kind)
            return &g_active.byKind[i];
    }
    return nullptr;
}

void ActiveDeviceLock::forget(kvt::HidManager* manager) {
    auto clear = [manager](ActiveDevice& device) {
        if (device.variant != kNoDevice && device.manager == manager)
            device.variant = kNoDevice;
    };
    clear(g_active.last);
    for (ActiveDevice& device : g_active.byKind)
        clear(device);
}

void monitorStart(const shell::ShellRef& window) {
    if (g_appHandle.load(std::memory_order_acquire) == nullptr) {
        // Kept for the rest of the process and never released: the library's
        // threads may call back while the process exits.
        static const auto* kept = new shell::ShellRef(window);
        g_appHandle.store(kept->get(), std::memory_order_release);
    }
    applySimulationFromEnvironment();
    const kvt::VendorLibrary& library = kvt::vendorLibraryOrExit();
    if (g_managersFilled.load(std::memory_order_acquire)) {
        // A page that starts again (a reload, a new web view, a second visit
        // of a device screen) learns the statuses it missed.
        replayStates(*window);
        return;
    }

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
    deliverEarlyStatuses(*g_appHandle.load(std::memory_order_acquire));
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
        if (keepIfEarly(manager, code))
            return;
        shell::Shell* shell = g_appHandle.load(std::memory_order_acquire);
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
