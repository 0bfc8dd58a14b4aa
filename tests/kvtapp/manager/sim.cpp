/*
 * Records what managers and the library's log report, plugs simulated chips into the virtual bus,
 * and builds and takes apart firmware images. The callbacks append to mutex-guarded lists, and
 * tests poll copies of those lists until an entry turns up or a time limit passes. The settling
 * step ties these together: log lines about a marker chip show that the watcher has caught up,
 * after which the notice and event queues are polled until empty. Connection histories are judged
 * only after that, since an event still under way would make them look wrong.
 */
#include "sim.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "hid/backend.h"
#include "hid/virtual_bus.h"
#include "kvtapp/log.h"
#include "manager/hotplug.h"
#include "manager/timing.h"
#include "tervane/firmware/dev_images.h"
#include "tervane/md5.h"
#include "wait.h"

namespace mgrtest {
namespace {

// The virtual bus must be chosen before anything initialises the HID layer.
const bool g_virtualBusSelected = [] {
    // Called from the initialiser of a namespace-scope constant, so it runs before any test body.
    // The stored bool is only a vehicle for the call.
    kvtapp::hid::selectVirtualBusForTests();
    return true;
}();

}  // namespace

Recorder& Recorder::instance() {
    static Recorder* const r = new Recorder;  // delivery threads outlive main
    return *r;
}

void KVTAPP_CALL Recorder::callback(KVTHidManager* manager, int event, void* data, int length) {
    Recorder& r = instance();
    // A previous count other than 0 means another call has not left yet. The flag is only ever
    // set, so an overlap stays visible however late a test asks.
    if (r.inside_.fetch_add(1) != 0)
        r.overlap_ = true;
    Event e{manager, event, {}, data != nullptr, length};
    // Null data and a zero length both leave the copied bytes empty; hadData keeps the two cases
    // apart.
    if (data != nullptr && length > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        e.data.assign(bytes, bytes + length);
    }
    {
        std::lock_guard lock(r.mutex_);
        r.events_.push_back(std::move(e));
    }
    r.inside_.fetch_sub(1);
}

std::vector<Event> Recorder::events(const KVTHidManager* manager) {
    // Returns a copy, so the caller can walk the events without the lock while deliveries go on.
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const Event& e : events_) {
        if (e.manager == manager)
            out.push_back(e);
    }
    return out;
}

int Recorder::count(const KVTHidManager* manager, int code) {
    int n = 0;
    for (const Event& e : events(manager))
        n += e.code == code ? 1 : 0;
    return n;
}

bool Recorder::waitFor(const KVTHidManager* manager, int code, int n,
                       std::chrono::milliseconds limit) {
    // Each poll takes and releases the mutex inside count. Holding it across the wait would block
    // the callback that has to add the event.
    return tervane::test::waitFor([&] { return count(manager, code) >= n; }, limit);
}

LogRecorder& LogRecorder::instance() {
    static LogRecorder* const r = new LogRecorder;
    return *r;
}

LogRecorder::LogRecorder() {
    install();
}

void LogRecorder::install(bool trace) {
#ifdef _WIN32
    // On Windows an empty value removes the variable, which matches unsetenv in the other branch.
    _putenv_s("KVTAPP_TRACE", trace ? "1" : "");
#else
    if (trace)
        setenv("KVTAPP_TRACE", "1", 1);
    else
        unsetenv("KVTAPP_TRACE");
#endif
    SetLogSetting(&LogRecorder::callback, "", 0);
}

void KVTAPP_CALL LogRecorder::callback(void*, int level, const char* message, bool) {
    LogRecorder& r = instance();
    std::lock_guard lock(r.mutex_);
    r.lines_.emplace_back(level, message);
}

std::vector<std::pair<int, std::string>> LogRecorder::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogRecorder::contains(const std::string& text) {
    for (const auto& [level, line] : lines()) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

bool LogRecorder::waitForLine(const std::string& text, std::chrono::milliseconds limit) {
    return tervane::test::waitFor([&] { return contains(text); }, limit);
}

std::uint16_t uniqueVendorId() {
    // The increment is atomic and returns the old value, so concurrent callers get different ids:
    // 0x7000, then 0x7001. The 16-bit counter would reach 0 after 36,864 calls.
    static std::atomic<std::uint16_t> next{0x7000};
    return next++;
}

HidManagerConfig chipsConfig(const std::vector<IcEntry>& entries) {
    // Zeroed ids give each call its own manager, and the rows not filled below stay invalid and
    // uncounted. The entries must fit into icTable.
    HidManagerConfig config{};
    for (std::size_t i = 0; i < entries.size(); ++i)
        config.icTable[i] = entries[i];
    return config;
}

KVTAppDLL::HidManagerClass* newManager(const HidManagerConfig& config) {
    return static_cast<KVTAppDLL::HidManagerClass*>(
        NewHidManager(nullptr, &Recorder::callback, &config));
}

PluggedChip plugChip(devsim::ChipConfig config, int interfaceNumber) {
    auto chip = std::make_shared<devsim::Chip>(std::move(config));
    kvtapp::hid::VirtualDeviceSpec spec = chip->deviceSpec();
    spec.interfaceNumber = interfaceNumber;
    std::string path = kvtapp::hid::virtualBus().plug(spec, chip);
    // The caller shares ownership of the chip, so a test can still inspect it after it is
    // unplugged.
    return {chip, path};
}

void unplugEverything() {
    kvtapp::hid::virtualBus().unplugAll();
}

bool settle() {
    // The fresh vendor id keeps the marker off every table built from other ids, so it adds no
    // connection events of its own.
    const PluggedChip marker = plugChip(devsim::chipConfigFor(uniqueVendorId(), 1, 0x0064));
    if (!LogRecorder::instance().waitForLine("DeviceIn() " + marker.path))
        return false;
    kvtapp::hid::virtualBus().unplug(marker.path);
    if (!LogRecorder::instance().waitForLine("DeviceOut() " + marker.path))
        return false;
    return tervane::test::waitFor([] {
        // Notices are checked before events because handling a notice can raise an event. In the
        // other order, an event raised between the two checks would be missed.
        if (kvtapp::manager::noticesPending() != 0)
            return false;
        for (KVTAppDLL::HidManagerClass* m : kvtapp::manager::hidManagers()) {
            if (m->pendingEvents() != 0)
                return false;
        }
        return true;
    });
}

bool lists(const KVTAppDLL::HidManagerClass& manager, const devsim::Chip& chip) {
    const auto spec = chip.deviceSpec();
    bool pair = false;
    bool id = false;
    // The id pair and the chip id may come from different rows: with rows {0x1111, 1, 0x0376} and
    // {0x2222, 1, 0x0064}, a 0x1111/1 chip with id 0x0064 is listed. Only the first icCount rows
    // are read, so valid rows are expected at the front, as chipsConfig puts them.
    for (int k = 0; k < manager.icCount(); ++k) {
        const IcEntry& e = manager.config().icTable[k];
        pair = pair || (e.vendorId == spec.vendorId && e.productId == spec.productId);
        id = id || e.chipId == chip.chipId();
    }
    return pair && id;
}

::testing::AssertionResult connectionsPaired(
    const std::vector<std::pair<KVTAppDLL::HidManagerClass*, bool>>& managers) {
    if (!settle())
        return ::testing::AssertionFailure() << "the watcher or the events did not settle";
    for (std::size_t i = 0; i < managers.size(); ++i) {
        const auto [manager, connectedAtEnd] = managers[i];
        std::string seen;
        bool connected = false;
        bool wrong = false;
        // Replays the manager's whole history through one connected flag. CONNECTED while already
        // set, or DISCONNECTED while clear, marks it wrong for good, so CONNECTED, CONNECTED,
        // DISCONNECTED fails although it ends disconnected as it might have to.
        for (const Event& e : Recorder::instance().events(manager)) {
            if (e.code == HID_EVENT_CONNECTED) {
                seen += " CONNECTED";
                wrong = wrong || connected;
                connected = true;
            } else if (e.code == HID_EVENT_DISCONNECTED) {
                seen += " DISCONNECTED";
                wrong = wrong || !connected;
                connected = false;
            }
        }
        if (wrong || connected != connectedAtEnd)
            return ::testing::AssertionFailure()
                   << "manager " << i << " saw" << (seen.empty() ? " nothing" : seen)
                   << (connectedAtEnd ? ", and must end connected" : ", and must end disconnected");
    }
    return ::testing::AssertionSuccess();
}

void useShortTimings() {
    // Bound by reference so the writes reach the shared settings. Nothing here restores them, so
    // they hold for later cases in the same process.
    auto& t = kvtapp::manager::timings();
    t.updateSearchMs = 300;
    t.downloadIoTimeoutMs = 300;
    t.deviceInfoTimeoutMs = 150;
    t.pluggedInDelayMs = 20;
    t.initialAnnounceDelayMs = 20;
}

std::vector<std::uint8_t> makeImage(std::uint16_t chipId, std::uint32_t blocks,
                                    std::uint32_t baseAddress, std::uint32_t finalBlock) {
    std::vector<std::uint8_t> image =
        tervane::firmware::makeDevImage(tervane::firmware::DevChip{chipId, blocks, baseAddress});
    // 0 keeps the value makeDevImage wrote, so block 0 cannot be asked for. Otherwise the block
    // number is stored as a byte offset, 3 becoming 3072, and the image is resealed because the
    // digest covers the header.
    if (finalBlock != 0) {
        const std::uint32_t offset = finalBlock * 1024;
        std::memcpy(image.data() + 20, &offset, 4);
        reseal(image);
    }
    return image;
}

void reseal(std::vector<std::uint8_t>& image) {
    // The trailer is left out of its own digest: a 64-byte image is hashed over bytes 0 to 47 and
    // the result goes to offset 48. An image under 16 bytes would make the subtraction wrap.
    const tervane::Md5Digest digest = tervane::md5(image.data(), image.size() - 16);
    std::memcpy(image.data() + image.size() - 16, digest.data(), 16);
}

std::vector<std::uint8_t> imageData(const std::vector<std::uint8_t>& image) {
    std::uint32_t dataSize = 0, blockSize = 0;
    std::memcpy(&dataSize, image.data() + 8, 4);
    std::memcpy(&blockSize, image.data() + 12, 4);
    // The data follows the 64-byte header and one four-byte checksum per block. With 3072 data
    // bytes in blocks of 1024 that is 64 + 4 * 3 = 76, so bytes 76 to 3147 are returned. The block
    // size in the header must not be 0.
    const std::size_t start = 64 + 4 * std::size_t(dataSize / blockSize);
    return {image.begin() + std::ptrdiff_t(start),
            image.begin() + std::ptrdiff_t(start + dataSize)};
}

}  // namespace mgrtest
