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
#include "vendor_library.h"

namespace tervane::firmware {
namespace {

const logging::Logger kLog("ui::guitar_multi::firmware");

int flash(kvt::HidManager* manager, const Variant& v,
          const std::vector<std::vector<std::uint8_t>>& copies) {
    const kvt::VendorLibrary& library = kvt::vendorLibrary();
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

void firmwareUpgrade(const shell::ShellRef& window) {
    applySimulationFromEnvironment();
    ActiveDeviceLock active;
    if (active->variant == kNoDevice) {
        kLog.error("Upgrade triggered, but no active device found. Aborting.");
        return;
    }
    kvt::HidManager* const manager = active->manager;
    const Variant& v = variant(active->variant);

    // Development images are not real firmware: they must never reach a real
    // controller, only the simulated chips (in process, or made by uhid
    // with no real update-mode device beside them).
    if (developmentImages() && !simulatedDevices() &&
        !device_access::onlyKernelSimulatedUpdateDevices()) {
        kLog.error("Development firmware can only be flashed to simulated devices");
        emitStatus(*window, v, status::kFailedDeviceDisconnected);
        return;
    }

    // Private copies: the library gets writable buffers that live exactly as
    // long as the run.
    std::vector<std::vector<std::uint8_t>> copies;
    for (const FirmwareImage& image : imagesOf(v))
        copies.emplace_back(image.bytes.begin(), image.bytes.end());

    emitStatus(*window, v, status::kUpdating);
    const int result = flash(manager, v, copies);
    if (result == kvt::kUpdateResultSuccess) {
        emitProgress(*window, v, 100.0);
        std::this_thread::sleep_for(kUpdatedDelay);
        emitStatus(*window, v, status::kUpdated);
        return;
    }
    kLog.error("Update failed with result code: " + std::to_string(result));
    // Without this the page would keep "UPDATING" after a rejected image, or
    // fall back to "NOT CONNECTED" as if nothing had been tried.
    emitStatus(*window, v, status::kFailedDeviceDisconnected);
}

}  // namespace tervane::firmware
