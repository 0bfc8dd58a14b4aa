#include "upgrade.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "catalog.h"
#include "device_access.h"
#include "events.h"
#include "logger.h"
#include "monitor.h"
#include "simulation.h"
#include "sleep_inhibitor.h"
#include "vendor_library.h"

namespace tervane::firmware {
namespace {

const logging::Logger kLog("ui::guitar_multi::firmware");

int flash(kvt::HidManager* manager, const Variant& v,
          const std::vector<std::vector<std::uint8_t>>& copies) {
    const kvt::VendorLibrary& library = kvt::vendorLibraryOrExit();
    const ImageTable checked = buildImageTable(copies);
    if (library.checkICsBinData()(manager, checked.images.data(), checked.sizes.data()) == 0) {
        kLog.error("Firmware binary check failed for " + std::string(v.displayName));
        return kvt::kUpdateResultBadImage;
    }
    // A fresh table for the run: the library may keep neither across calls.
    const ImageTable table = buildImageTable(copies);
    return library.startUpdateDevice()(manager, table.images.data(), table.sizes.data());
}

}  // namespace

// Development images are not real firmware: they must never reach a real
// controller.
bool imagesMayBeWritten() {
    return !developmentImages() || simulatedDevices() ||
           device_access::onlyKernelSimulatedUpdateDevices();
}

std::optional<int> firmwareUpgrade(const shell::ShellRef& window, std::string_view kind) {
    applySimulationFromEnvironment();
    ActiveDeviceLock active;
    const ActiveDevice* device = kind.empty() ? &*active : active.ofKind(kind);
    if (device == nullptr || device->variant == kNoDevice) {
        if (!kind.empty() && active->variant != kNoDevice) {
            // The device in hand is another page's: flashing it from here
            // would leave this page waiting and surprise the other one.
            kLog.error("Upgrade triggered for guitar_" + std::string(kind) + ", but the device " +
                       "connected is a " + std::string(variant(active->variant).displayName) +
                       " (guitar_" + std::string(variant(active->variant).kind) + "). Aborting.");
        } else {
            kLog.error("Upgrade triggered, but no active device found. Aborting.");
        }
        return std::nullopt;
    }
    kvt::HidManager* const manager = device->manager;
    const Variant& v = variant(device->variant);

    if (!imagesMayBeWritten()) {
        kLog.error("Development firmware can only be flashed to simulated devices");
        emitStatus(*window, v, status::kFailedDeviceDisconnected);
        return std::nullopt;
    }

    // Private copies: the library gets writable buffers that live exactly as
    // long as the run.
    std::vector<std::vector<std::uint8_t>> copies;
    for (const FirmwareImage& image : imagesOf(v))
        copies.emplace_back(image.bytes.begin(), image.bytes.end());

    // Simulated runs too: the demonstration shows the inhibitor.
    const power::SleepInhibitor awake;
    emitStatus(*window, v, status::kUpdating);
    const int result = flash(manager, v, copies);
    // Whatever the result, the device is no longer the one that was reported:
    // it has rebooted or been left half-flashed. A second command (a double
    // click) must not run against it; the library reports it again when it
    // comes back in update mode.
    active.forget(manager);
    if (result == kvt::kUpdateResultSuccess) {
        emitProgress(*window, v, 100.0);
        std::this_thread::sleep_for(kUpdatedDelay);
        emitStatus(*window, v, status::kUpdated);
        return result;
    }
    kLog.error("Update failed with result code: " + std::to_string(result));
    // Without this the page would keep "UPDATING" after a rejected image, or
    // fall back to "NOT CONNECTED" as if nothing had been tried.
    emitStatus(*window, v, status::kFailedDeviceDisconnected);
    return result;
}

}  // namespace tervane::firmware
