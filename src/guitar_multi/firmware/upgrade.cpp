#include "upgrade.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog.h"
#include "chip_trace.h"
#include "device_access.h"
#include "events.h"
#include "history.h"
#include "logger.h"
#include "monitor.h"
#include "simulation.h"
#include "sleep_inhibitor.h"
#include "tervane/md5.h"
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

// The result of a run stopped before the library returned.
constexpr int kStopped = -1;

// A chip's outcome, as far as the run knows it: a failed run that did not
// follow the library's trace cannot tell which chips it wrote.
std::string chipOutcome(int chip, int result, int firstBegun, int lastBegun, bool traced) {
    if (traced && firstBegun >= 0 && chip < firstBegun)
        return kNotSeen;
    if (result == kStopped) {
        if (!traced)
            return "unknown";
        if (chip < lastBegun)
            return "updated";
        return chip == lastBegun ? "stopped" : "not started";
    }
    if (result == kvt::kUpdateResultSuccess)
        return "updated";
    if (result == kvt::kUpdateResultBadImage)
        return "not written";  // the image check refused before anything was written
    if (!traced)
        return "unknown";
    constexpr int kNoDevice = 1;  // UPDATE_RESULT_NO_DEVICE: no next chip after the last one
    const int done = lastBegun < 0 ? 0 : lastBegun + (result == kNoDevice ? 1 : 0);
    if (chip < done)
        return "updated";
    return chip == lastBegun ? "failed" : "not started";
}

void recordRun(const Variant& v, const RunContext& context,
               std::chrono::system_clock::time_point start, int result, bool simulated) {
    const bool traced = chipTraceFollowed();
    const ChipTrace trace = chipTrace();
    const int lastBegun = traced ? trace.last : -1;
    const int firstBegun = traced ? trace.first : -1;
    nlohmann::json chips = nlohmann::json::array();
    const std::vector<FirmwareImage> images = imagesOf(v);
    for (std::size_t i = 0; i < images.size(); ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "%04x", images[i].chipId);
        chips.push_back(
            {{"chip", id},
             {"md5", toHex(md5(images[i].bytes.data(), images[i].bytes.size()))},
             {"outcome", chipOutcome(static_cast<int>(i), result, firstBegun, lastBegun, traced)}});
    }
    appendHistory({{"start", utcTimestamp(start)},
                   {"end", utcTimestamp(std::chrono::system_clock::now())},
                   {"frontEnd", context.frontEnd},
                   {"version", TERVANE_VERSION},
                   {"variant", v.identifier},
                   {"chips", chips},
                   {"result", result == kStopped ? nlohmann::json() : nlohmann::json(result)},
                   {"resultName", result == kStopped ? "stopped" : updateResultName(result)},
                   {"retry", context.retry},
                   {"simulated", simulated}});
}

// The run the library is working on, until its line is written: by the run
// when the library returns, or by recordStoppedRun when the process stops
// first. Never freed: a stop may come while the process exits.
struct CurrentRun {
    std::mutex mutex;
    bool open = false;
    const Variant* variant = nullptr;
    RunContext context;
    std::chrono::system_clock::time_point start;
    bool simulated = false;
};

CurrentRun& currentRun() {
    static CurrentRun* const run = new CurrentRun;
    return *run;
}

void closeRun(int result) {
    CurrentRun& run = currentRun();
    std::lock_guard lock(run.mutex);
    if (!run.open)
        return;
    run.open = false;
    recordRun(*run.variant, run.context, run.start, result, run.simulated);
}

}  // namespace

bool recordStoppedRun() {
    CurrentRun& run = currentRun();
    {
        std::lock_guard lock(run.mutex);
        if (!run.open)
            return false;
    }
    closeRun(kStopped);
    return true;
}

// Development images are not real firmware: they must never reach a real
// controller.
bool imagesMayBeWritten() {
    return !developmentImages() || simulatedDevices() ||
           device_access::onlyKernelSimulatedUpdateDevices();
}

std::optional<int> firmwareUpgrade(const shell::ShellRef& window, std::string_view kind,
                                   const RunContext& context) {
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
    RunMark run(v);  // the window refuses to close unasked until it ends
    emitStatus(*window, v, status::kUpdating);
    const auto start = std::chrono::system_clock::now();
    const bool simulated = simulatedDevices() || device_access::onlyKernelSimulatedUpdateDevices();
    {
        CurrentRun& run = currentRun();
        std::lock_guard lock(run.mutex);
        run.open = true;
        run.variant = &v;
        run.context = context;
        run.start = start;
        run.simulated = simulated;
    }
    clearChipTrace();
    int result = kvt::kUpdateResultBadImage;
    try {
        result = flash(manager, v, copies);
    } catch (const std::exception& e) {
        // Ends as a failed run the user is shown, like any other.
        kLog.error("The update stopped on an unexpected error", {{"error", e.what()}});
        result = -1;
    } catch (...) {
        kLog.error("The update stopped on an unexpected error");
        result = -1;
    }
    closeRun(result);
    // Whatever the result, the device is no longer the one that was reported:
    // it has rebooted or been left half-flashed. A second command (a double
    // click) must not run against it; the library reports it again when it
    // comes back in update mode.
    active.forget(manager);
    if (result == kvt::kUpdateResultSuccess) {
        emitProgress(*window, v, 100.0);
        std::this_thread::sleep_for(kUpdatedDelay);
        // Finished before the status goes out: a shell that ends on it (a
        // window without a page) reads the outcome from the run.
        run.finish(true);
        emitStatus(*window, v, status::kUpdated);
        return result;
    }
    kLog.error("Update failed with result code: " + std::to_string(result));
    // Without this the page would keep "UPDATING" after a rejected image, or
    // fall back to "NOT CONNECTED" as if nothing had been tried.
    run.finish(false);
    emitStatus(*window, v, status::kFailedDeviceDisconnected);
    return result;
}

}  // namespace tervane::firmware
