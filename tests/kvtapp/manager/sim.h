// Shared pieces of the manager and update-engine tests: simulated devices on
// the virtual bus, a recording event callback and log callback, short waits.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devsim/chip.h"
#include "devsim/controller.h"
#include "kvtapp/manager.h"
#include "manager/hid_manager.h"

namespace mgrtest {

struct Event {
    KVTHidManager* manager;
    int code;
    std::vector<std::uint8_t> data;
    bool hadData;
    int length;
};

// Every event of every manager, in delivery order. Also notices two
// callbacks running at once.
class Recorder {
public:
    static Recorder& instance();
    static void KVTAPP_CALL callback(KVTHidManager* manager, int event, void* data, int length);

    std::vector<Event> events(const KVTHidManager* manager);
    int count(const KVTHidManager* manager, int code);
    // Waits (bounded) until the manager has at least n events of that code.
    bool waitFor(const KVTHidManager* manager, int code, int n = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool sawOverlap() const { return overlap_; }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
    std::atomic<int> inside_{0};
    std::atomic<bool> overlap_{false};
};

// Log lines the library forwarded (level, text).
class LogRecorder {
public:
    static LogRecorder& instance();  // installs itself as the log callback
    // Installs it again (after a test replaced it), with the protocol trace
    // asked for or not (KVTAPP_TRACE).
    void install(bool trace = false);
    std::vector<std::pair<int, std::string>> lines();
    bool contains(const std::string& text);
    bool waitForLine(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    LogRecorder();
    static void KVTAPP_CALL callback(void*, int level, const char* message, bool);
    std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

// A vendor id no other test of this process uses, so managers left over from
// earlier cases (under Wine all cases share one process) never match the
// devices of a later case.
std::uint16_t uniqueVendorId();

// A configuration as the updater makes them: header ids 0 (no controller),
// the chips in the IC table.
HidManagerConfig chipsConfig(const std::vector<IcEntry>& entries);

KVTAppDLL::HidManagerClass* newManager(const HidManagerConfig& config);

struct PluggedChip {
    std::shared_ptr<devsim::Chip> chip;
    std::string path;
};
// Plugs a chip; interfaceNumber >= 0 gives devices with equal ids distinct
// paths.
PluggedChip plugChip(devsim::ChipConfig config, int interfaceNumber = -1);
void unplugEverything();

// Waits (bounded) until the watcher has handled every notice the bus had
// sent so far (a marker device is plugged and unplugged behind them) and
// every manager's events are delivered.
bool settle();

// Whether a chip in update mode is one the manager lists (one of its
// vendor/product pairs, one of its chip ids), so a probe would announce it.
bool lists(const KVTAppDLL::HidManagerClass& manager, const devsim::Chip& chip);

// Across the managers, each one's CONNECTED and DISCONNECTED events alternate,
// from a CONNECTED: no device announced twice, no departure reported twice or
// without an arrival. The second of each pair tells whether the manager must
// end connected (a device it lists is still present).
::testing::AssertionResult connectionsPaired(
    const std::vector<std::pair<KVTAppDLL::HidManagerClass*, bool>>& managers);

// Short product waits for tests (device search 300 ms, download-channel
// transfers 300 ms, device-information queries of probes and searches
// 150 ms, the arrival and start-up pauses 20 ms).
void useShortTimings();

// A development-style image: header, checksums, data, padding, MD5.
std::vector<std::uint8_t> makeImage(std::uint16_t chipId, std::uint32_t blocks,
                                    std::uint32_t baseAddress, std::uint32_t finalBlock = 0);
// Recomputes the MD5 trailer after a header edit.
void reseal(std::vector<std::uint8_t>& image);
// The data bytes of block range [0, N).
std::vector<std::uint8_t> imageData(const std::vector<std::uint8_t>& image);

}  // namespace mgrtest
