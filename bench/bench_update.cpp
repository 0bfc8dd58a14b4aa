// One update run of the xbox_blue variant's three chips (0376, 0377, 0064:
// 548 blocks of 1024 bytes) against the simulator, through a manager as the
// updater drives it:
//   (a) zero latency: the host's cost per block, with and without the 1 ms
//       pauses the protocols require;
//   (b) latency=usb-fs: the run's time as a ratio to the wire floor of the
//       same run, every report written or read costing one 1 ms frame plus
//       the protocols' 1 ms pauses, counted from what the chips received.
// Each figure is the median of a few runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "devsim/scenario_text.h"
#include "devsim/simulator.h"
#include "hid/backend.h"
#include "kvtapp/manager.h"
#include "manager/hid_manager.h"
#include "manager/timing.h"
#include "tervane/firmware/dev_images.h"

namespace {

constexpr const char* kChips = "2f24:0001:0376 0351:0001:0377@0101 0351:0001:0064@0100";
constexpr int kBlocks = 108 + 430 + 10;
constexpr int kRuns = 3;

std::atomic<int> g_connected{0};

void KVTAPP_CALL onEvent(KVTHidManager*, int event, void*, int) {
    if (event == HID_EVENT_CONNECTED)
        ++g_connected;
}

struct Traffic {
    long writes = 0;
    long commands = 0;  // each one answered and preceded by a 1 ms pause
};

Traffic traffic(const devsim::Simulator& sim) {
    Traffic t;
    for (const auto& chip : sim.chips()) {
        for (const auto& r : chip->received()) {
            ++t.writes;
            t.commands += r.kind == devsim::Received::Kind::kCommand ? 1 : 0;
        }
    }
    return t;
}

struct Result {
    double seconds;
    double floorSeconds;
    double pauseSeconds;  // the protocols' 1 ms pauses alone
};

Result runOnce(KVTAppDLL::HidManagerClass* manager, const std::string& options) {
    devsim::Simulator sim(kvtapp::hid::virtualBus());
    const devsim::ParsedScenario parsed = devsim::parseScenario(std::string(kChips) + options);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "scenario: %s\n", parsed.error.c_str());
        std::exit(2);
    }
    const int connectedBefore = g_connected.load();
    sim.start(parsed.scenario);
    // The chips are probed on arrival; the run starts once that is over.
    while (g_connected.load() == connectedBefore || manager->subDevicePath().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Traffic before = traffic(sim);

    const std::vector<std::uint8_t> a = tervane::firmware::makeDevImage(0x0376);
    const std::vector<std::uint8_t> b = tervane::firmware::makeDevImage(0x0377);
    const std::vector<std::uint8_t> c = tervane::firmware::makeDevImage(0x0064);
    const unsigned char* images[] = {a.data(), b.data(), c.data()};
    const std::uint32_t sizes[] = {std::uint32_t(a.size()), std::uint32_t(b.size()),
                                   std::uint32_t(c.size())};
    const auto start = std::chrono::steady_clock::now();
    const UpdateResult_E result = manager->startUpdateDevice(images, sizes);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result != UPDATE_RESULT_SUCCESS) {
        std::fprintf(stderr, "update run failed: %d\n", int(result));
        std::exit(1);
    }
    const Traffic after = traffic(sim);
    const long writes = after.writes - before.writes;
    const long commands = after.commands - before.commands;
    // Written reports + answers read + one pause per command + the pause at
    // the start of each of the three protocols, 1 ms each.
    const double floorMs = double(writes + commands + commands + 3);
    return {seconds, floorMs / 1000.0, double(commands + 3) / 1000.0};
}

Result median(KVTAppDLL::HidManagerClass* manager, const std::string& options) {
    std::vector<Result> results;
    for (int i = 0; i < kRuns; ++i)
        results.push_back(runOnce(manager, options));
    std::sort(results.begin(), results.end(),
              [](const Result& x, const Result& y) { return x.seconds < y.seconds; });
    return results[kRuns / 2];
}

}  // namespace

int main() {
    kvtapp::hid::selectVirtualBusForTests();
    // No pause after the run: only the run itself is timed.
    kvtapp::manager::timings().endOfRunPauseMs = 0;

    HidManagerConfig config{};
    config.icTable[0] = {0x2F24, 0x0001, 0x0376};
    config.icTable[1] = {0x0351, 0x0001, 0x0377};
    config.icTable[2] = {0x0351, 0x0001, 0x0064};
    auto* manager =
        static_cast<KVTAppDLL::HidManagerClass*>(NewHidManager(nullptr, &onEvent, &config));
    while (!manager->initialOpenDone())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const Result zero = median(manager, ";plug=0");
    const Result usb = median(manager, ";plug=0;latency=usb-fs");

    // With zero latency the wire costs nothing, but the protocols' pauses
    // remain; what is left is the host's own cost.
    std::printf("update run, xbox_blue (%d blocks), median of %d runs\n", kBlocks, kRuns);
    std::printf(
        "(a) zero latency: %.3f s, %.3f ms per block, of which %.3f ms are the "
        "required pauses: host cost %.3f ms per block\n",
        zero.seconds, zero.seconds * 1000 / kBlocks, zero.pauseSeconds * 1000 / kBlocks,
        (zero.seconds - zero.pauseSeconds) * 1000 / kBlocks);
    std::printf("(b) usb-fs: %.3f s, wire floor %.3f s, ratio %.3f (goal <= 1.15)\n", usb.seconds,
                usb.floorSeconds, usb.seconds / usb.floorSeconds);
    return 0;
}
