// Whole update runs against simulated chips: every protocol and image size,
// every failure point, the start in the middle and the refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "devsim/faults.h"
#include "devsim/simulator.h"
#include "hid/virtual_bus.h"
#include "manager/timing.h"
#include "sim.h"
#include "tervane/firmware/dev_images.h"
#include "wait.h"

using namespace mgrtest;
using kvtapp::manager::enterProbe;
using kvtapp::manager::g_updateInProgress;
using kvtapp::manager::leaveProbe;

namespace {

struct Ic {
    std::uint16_t chipId;
    std::uint32_t blocks;
    std::uint32_t base;
    std::vector<std::uint8_t> image;
};

struct UpdateRun : ::testing::Test {
    void SetUp() override {
        useShortTimings();
        // The protocol trace (error positions) is asked for.
        LogRecorder::instance().install(true);
        vid = uniqueVendorId();
    }
    void TearDown() override {
        unplugEverything();
        LogRecorder::instance().install(false);
    }

    // A manager for the ICs, quiet: its start-up probe is over, and the
    // chips (plugged after it) have been probed on arrival.
    KVTAppDLL::HidManagerClass* prepare(const std::vector<Ic>& ics,
                                        const std::vector<devsim::ChipConfig>& chips) {
        std::vector<IcEntry> entries;
        for (const Ic& ic : ics)
            entries.push_back({vid, 1, ic.chipId});
        auto* m = newManager(chipsConfig(entries));
        EXPECT_TRUE(tervane::test::waitFor([&] { return m->initialOpenDone(); }));
        for (const devsim::ChipConfig& c : chips)
            plugged.push_back(plugChip(c));
        if (!chips.empty()) {
            EXPECT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_CONNECTED));
            EXPECT_TRUE(tervane::test::waitFor([&] { return !m->subDevicePath().empty(); }));
        }
        return m;
    }

    UpdateResult_E run(KVTHidManager* m, const std::vector<Ic>& ics) {
        std::vector<const unsigned char*> images;
        std::vector<std::uint32_t> sizes;
        for (const Ic& ic : ics) {
            images.push_back(ic.image.data());
            sizes.push_back(std::uint32_t(ic.image.size()));
        }
        return m->startUpdateDevice(images.data(), sizes.data());
    }

    devsim::ChipConfig chipFor(const Ic& ic, std::uint16_t protocol) const {
        devsim::ChipConfig c = devsim::chipConfigFor(vid, 1, ic.chipId, protocol);
        return c;
    }

    static bool flashed(const devsim::Chip& chip, const Ic& ic) {
        const auto data = imageData(ic.image);
        return chip.readFlash(ic.base, data.size()) == data;
    }

    static std::vector<double> progress(KVTHidManager* m) {
        std::vector<double> out;
        for (const Event& e : Recorder::instance().events(m)) {
            if (e.code == HID_EVENT_UPDATE_PROGRESS) {
                double p;
                std::memcpy(&p, e.data.data(), 8);
                out.push_back(p);
            }
        }
        return out;
    }

    // What a successful run must report for ICs flashed from `first` on.
    static std::vector<double> expectedProgress(const std::vector<Ic>& ics, std::size_t first) {
        int total = 0;
        for (std::size_t k = first; k < ics.size(); ++k)
            total += int(ics[k].blocks);
        std::vector<double> out;
        int done = 0;
        for (std::size_t k = first; k < ics.size(); ++k) {
            for (int v = 0; v < int(ics[k].blocks); ++v)
                out.push_back((v + done) * 100.0 / total);
            done += int(ics[k].blocks) - 1;
        }
        out.push_back(100.0);  // the successful run's end
        return out;
    }

    std::uint16_t vid = 0;
    std::vector<PluggedChip> plugged;
};

bool hasErrorLine(const std::string& text) {
    for (const auto& [level, line] : LogRecorder::instance().lines()) {
        if (level == 2 && line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

Ic devIc(const tervane::firmware::DevChip& chip) {
    return {chip.chipId, chip.blockCount, chip.baseAddress,
            tervane::firmware::makeDevImage(chip.chipId)};
}

Ic smallIc(std::uint16_t chipId, std::uint32_t blocks) {
    // Chips without a development image have their flash at 0.
    return {chipId, blocks, 0, makeImage(chipId, blocks, 0)};
}

// All eleven development images in one run, once per protocol.
class EveryImage : public UpdateRun, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(EveryImage, FlashesEveryImageAndReportsEveryBlock) {
    std::vector<Ic> ics;
    std::vector<devsim::ChipConfig> chips;
    for (const auto& chip : tervane::firmware::kDevChips) {
        ics.push_back(devIc(chip));
        chips.push_back(chipFor(ics.back(), GetParam()));
    }
    auto* m = prepare(ics, chips);
    const auto before = Recorder::instance().events(m).size();
    EXPECT_EQ(run(m, ics), UPDATE_RESULT_SUCCESS);
    for (std::size_t k = 0; k < ics.size(); ++k)
        EXPECT_TRUE(flashed(*plugged[k].chip, ics[k])) << "chip " << std::hex << ics[k].chipId;
    // The last IC is told it is the last.
    EXPECT_EQ(plugged.back().chip->finishCode(), 0x12);
    if (GetParam() != devsim::kProtocol2_0) {
        EXPECT_EQ(plugged.front().chip->finishCode(), 0x11);
    }

    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_DISCONNECTED));
    EXPECT_EQ(progress(m), expectedProgress(ics, 0));
    const auto events = Recorder::instance().events(m);
    EXPECT_EQ(events.back().code, HID_EVENT_DISCONNECTED);
    EXPECT_EQ(events.size() - before, expectedProgress(ics, 0).size() + 1);
    EXPECT_FALSE(g_updateInProgress.load());
}

INSTANTIATE_TEST_SUITE_P(Protocols, EveryImage,
                         ::testing::Values(devsim::kProtocol2_0, devsim::kProtocol1_1,
                                           devsim::kProtocol1_0));

// A final block in the middle of the image, and a single-block image; 0x0102
// is one of the words that select the oldest protocol.
TEST_F(UpdateRun, FinalBlockInsideTheDataAndSingleBlockImages) {
    for (std::uint16_t protocol :
         {devsim::kProtocol2_0, devsim::kProtocol1_1, std::uint16_t(0x0102)}) {
        vid = uniqueVendorId();
        std::vector<Ic> ics = {smallIc(0x0A01, 7), smallIc(0x0A02, 1)};
        ics[0].image = makeImage(0x0A01, 7, 0, /*finalBlock=*/3);
        auto* m = prepare(ics, {chipFor(ics[0], protocol), chipFor(ics[1], protocol)});
        EXPECT_EQ(run(m, ics), UPDATE_RESULT_SUCCESS) << protocol;
        EXPECT_TRUE(flashed(*plugged[0].chip, ics[0]));
        EXPECT_TRUE(flashed(*plugged[1].chip, ics[1]));
        ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_DISCONNECTED));
        EXPECT_EQ(progress(m), expectedProgress(ics, 0));
        unplugEverything();
        plugged.clear();
    }
}

// Protocol x failure point x block: the middle IC of three fails (or, for the
// forgiven points, succeeds).
struct FailureCase {
    std::uint16_t protocol;
    devsim::FaultPoint point;
    bool atFinalBlock;
};

class Failures : public UpdateRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, EndTheRunAsTheProtocolsDemand) {
    const FailureCase c = GetParam();
    const std::vector<Ic> ics = {smallIc(0x0A01, 3), smallIc(0x0B02, 4), smallIc(0x0C03, 2)};
    std::vector<devsim::ChipConfig> chips;
    for (const Ic& ic : ics)
        chips.push_back(chipFor(ic, c.protocol));
    // Block F (0) reaches the chip last, after N - 1 verified blocks.
    chips[1].faults = {devsim::Fault{c.point, c.atFinalBlock ? 3u : 1u}};
    auto* m = prepare(ics, chips);

    // A bound control-channel device, to see the run forget it.
    devsim::ControllerConfig ctrl;
    ctrl.vendorId = vid;
    ctrl.productId = 0x0C0C;
    auto controller = std::make_shared<devsim::Controller>(ctrl);
    const std::string ctrlPath =
        kvtapp::hid::virtualBus().plug(controller->deviceSpec(), controller);
    // Bound by the caller, so the caller's to close: the run only forgets it.
    std::unique_ptr<hid_device, void (*)(hid_device*)> bound(hid_open_path(ctrlPath.c_str()),
                                                             [](hid_device* d) { hid_close(d); });
    m->setHidDevice(bound.get());
    ASSERT_NE(m->getHidDevice(), nullptr);

    const bool forgiven =
        c.point == devsim::FaultPoint::kNoInfo || c.point == devsim::FaultPoint::kFinish;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(m, ics), forgiven ? UPDATE_RESULT_SUCCESS : UPDATE_RESULT_FAILED);
    // Even a chip that stops answering ends the run within a few bounds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    EXPECT_FALSE(g_updateInProgress.load());
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_DISCONNECTED));
    EXPECT_EQ(m->getHidDevice(), nullptr);
    EXPECT_TRUE(flashed(*plugged[0].chip, ics[0]));
    if (forgiven) {
        EXPECT_TRUE(flashed(*plugged[1].chip, ics[1]));
        EXPECT_TRUE(flashed(*plugged[2].chip, ics[2]));
    } else {
        EXPECT_FALSE(plugged[2].chip->lowestProgrammedAddress().has_value());
        EXPECT_TRUE(LogRecorder::instance().contains("Update Error Position : -"));
    }
    if (c.point == devsim::FaultPoint::kHang) {
        // The command that got no answer, at error level, not only in the trace.
        const char* blockStart =
            c.protocol == devsim::kProtocol2_0 ? "CMD_BLOCK_BEGIN" : "CMD_BLOCK_SETUP";
        EXPECT_TRUE(hasErrorLine(std::string("no answer to ") + blockStart + " within 300 ms"));
    }
}

std::vector<FailureCase> failureCases() {
    using P = devsim::FaultPoint;
    std::vector<FailureCase> out;
    for (std::uint16_t protocol :
         {devsim::kProtocol2_0, devsim::kProtocol1_1, devsim::kProtocol1_0}) {
        for (P point : {P::kBegin, P::kChunk, P::kSetup, P::kProgram, P::kVerifyWrite, P::kChecksum,
                        P::kUnplug, P::kHang, P::kNoInfo, P::kFinish}) {
            if (point == P::kBegin && protocol != devsim::kProtocol2_0)
                continue;  // the older protocols have no BLOCK BEGIN
            for (bool atFinal : {false, true}) {
                if (point == P::kFinish && atFinal)
                    continue;  // every FINISH: the block does not matter
                out.push_back({protocol, point, atFinal});
            }
        }
    }
    return out;
}

std::string failureName(const ::testing::TestParamInfo<FailureCase>& info) {
    std::string name = "p";
    name += std::to_string(info.param.protocol);
    name += '_';
    name += devsim::faultPointName(info.param.point);
    name += info.param.atFinalBlock ? "_final" : "_middle";
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, Failures, ::testing::ValuesIn(failureCases()), failureName);

// Protocol x failure point x block, with the device power-cycled after the
// fault (replug): a failed run is followed by a second one that starts at the
// first chip still in update mode and completes; a chip finished before is
// left alone, and no chip with a broken image ever leaves update mode.
class Recovery : public UpdateRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Recovery, SecondRunAfterThePowerCycleCompletes) {
    const FailureCase c = GetParam();
    const std::vector<Ic> ics = {smallIc(0x0A01, 3), smallIc(0x0B02, 4), smallIc(0x0C03, 2)};
    auto* m = prepare(ics, {});
    devsim::Simulator sim(kvtapp::hid::virtualBus());
    std::vector<std::shared_ptr<devsim::Chip>> chips;
    for (const Ic& ic : ics) {
        devsim::ChipConfig config = chipFor(ic, c.protocol);
        if (ic.chipId == 0x0B02)
            config.faults = {devsim::Fault{c.point, c.atFinalBlock ? 3u : 1u}};
        chips.push_back(sim.addChip(config));
    }
    sim.setReplugAfterFault(std::chrono::milliseconds(30));
    for (const auto& chip : chips)
        ASSERT_FALSE(sim.plug(chip).empty());
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_CONNECTED));

    // A fault the protocols forgive (after the last block) leaves the chip
    // whole, but its power cycle may still cut the next chip's download.
    const bool forgiven =
        c.point == devsim::FaultPoint::kNoInfo || c.point == devsim::FaultPoint::kFinish;
    const UpdateResult_E first = run(m, ics);
    if (!forgiven) {
        EXPECT_EQ(first, UPDATE_RESULT_FAILED);
    }
    // Every fault power-cycles the device once.
    ASSERT_TRUE(tervane::test::waitFor([&] { return sim.powerOns() == 1; }));
    EXPECT_TRUE(chips[0]->imageComplete());
    EXPECT_FALSE(sim.isPlugged(*chips[0]));
    EXPECT_NE(sim.isPlugged(*chips[1]), forgiven);
    for (std::size_t k = 0; k < chips.size(); ++k) {
        if (!sim.isPlugged(*chips[k])) {  // normal mode: a whole image, nothing else
            EXPECT_TRUE(flashed(*chips[k], ics[k])) << "chip " << k << " boots a broken image";
        }
    }
    if (first != UPDATE_RESULT_SUCCESS) {
        const std::size_t firstChipTraffic = chips[0]->received().size();
        EXPECT_EQ(run(m, ics), UPDATE_RESULT_SUCCESS);
        EXPECT_EQ(chips[0]->received().size(), firstChipTraffic) << "a finished chip was touched";
    }
    for (std::size_t k = 0; k < chips.size(); ++k) {
        EXPECT_TRUE(flashed(*chips[k], ics[k])) << "chip " << k;
        EXPECT_TRUE(chips[k]->imageComplete()) << "chip " << k;
    }
    EXPECT_EQ(sim.powerOns(), 1u);
    EXPECT_TRUE(connectionsPaired({{m, false}}));
}

INSTANTIATE_TEST_SUITE_P(Table, Recovery, ::testing::ValuesIn(failureCases()), failureName);

// Probes and device searches give an interface that never answers the short
// device-information bound, not the download bound; the time-out leaves an
// error-level line naming the command.
TEST_F(UpdateRun, SilentInterfaceHoldsAProbeOnlyForTheInformationBound) {
    struct Silent : kvtapp::hid::DeviceBehaviour {
        bool onWrite(const std::uint8_t*, std::size_t, kvtapp::hid::DeviceIo&) override {
            return true;
        }
    };
    auto* m = prepare({smallIc(0x0A01, 4)}, {});
    kvtapp::manager::timings().downloadIoTimeoutMs = 30000;
    kvtapp::manager::timings().deviceInfoTimeoutMs = 200;
    devsim::Chip shape(chipFor(smallIc(0x0A01, 4), devsim::kProtocol2_0));
    const std::string path =
        kvtapp::hid::virtualBus().plug(shape.deviceSpec(), std::make_shared<Silent>());
    ASSERT_FALSE(path.empty());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m->probeUpdateDevice(path));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(hasErrorLine("no answer to CMD_DEVICE_INFO within 200 ms"));
}

// Chips appear in any order, and chip 0 may be present, present but silent,
// or absent because it booted its firmware after an earlier run. A run starts
// at the lowest-index chip present in update mode, never past a silent device
// that may be an earlier chip, and a success means every chip that was in
// update mode holds its image. A second manager lists chips 1 and 2 as well
// (another variant with the same later chips): its connections must stay
// true too.
enum class ChipZero { kPresent, kSilent, kBooted };

struct StartCase {
    bool sharedPair;  // every chip under one vendor/product pair
    bool reversed;    // plugged from the last chip to the first
    ChipZero chipZero;
    bool mixedProtocols;
};

class StartOrder : public UpdateRun, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartOrder, StartsAtTheLowestChipInUpdateModeAndSkipsNoChipThatIsThere) {
    const StartCase c = GetParam();
    const std::uint16_t firstPid = c.sharedPair ? 1 : 2;
    const std::vector<Ic> ics = {smallIc(0x0A01, 3), smallIc(0x0B02, 4), smallIc(0x0C03, 2)};
    auto* m =
        newManager(chipsConfig({{vid, firstPid, 0x0A01}, {vid, 1, 0x0B02}, {vid, 1, 0x0C03}}));
    auto* other =
        newManager(chipsConfig({{vid, firstPid, 0x0D04}, {vid, 1, 0x0B02}, {vid, 1, 0x0C03}}));
    for (auto* manager : {m, other})
        ASSERT_TRUE(tervane::test::waitFor([&] { return manager->initialOpenDone(); }));

    const std::uint16_t uniform = devsim::kProtocol2_0;
    const std::uint16_t mixed[] = {devsim::kProtocol1_1, devsim::kProtocol2_0,
                                   devsim::kProtocol1_0};
    devsim::Simulator sim(kvtapp::hid::virtualBus());
    std::vector<std::shared_ptr<devsim::Chip>> chips;
    for (std::size_t k = 0; k < ics.size(); ++k) {
        devsim::ChipConfig config = devsim::chipConfigFor(vid, k == 0 ? firstPid : 1, ics[k].chipId,
                                                          c.mixedProtocols ? mixed[k] : uniform);
        if (k == 0 && c.chipZero == ChipZero::kSilent)
            config.faults = {devsim::Fault{devsim::FaultPoint::kNoInfo, std::nullopt}};
        chips.push_back(sim.addChip(config));
    }
    std::vector<std::size_t> order = {0, 1, 2};
    if (c.reversed)
        order = {2, 1, 0};
    for (std::size_t k : order) {
        if (k == 0 && c.chipZero == ChipZero::kBooted)
            continue;
        ASSERT_FALSE(sim.plug(chips[k]).empty());
    }
    ASSERT_TRUE(settle());

    const std::size_t first = c.chipZero == ChipZero::kBooted ? 1 : 0;
    if (c.chipZero == ChipZero::kSilent) {
        EXPECT_EQ(run(m, ics), UPDATE_RESULT_NO_DEVICE);
        for (const auto& chip : chips)
            EXPECT_FALSE(chip->lowestProgrammedAddress().has_value()) << "a chip was written";
        EXPECT_TRUE(hasErrorLine("may be chip 0 (0a01)"));
        // The user reconnects: chip 0 answers now, and the run flashes all.
        sim.powerCycle(std::chrono::milliseconds(20));
        ASSERT_TRUE(tervane::test::waitFor([&] { return sim.powerOns() == 1; }));
        ASSERT_TRUE(settle());
    }
    const auto before = progress(m).size();
    EXPECT_EQ(run(m, ics), UPDATE_RESULT_SUCCESS);
    for (std::size_t k = first; k < ics.size(); ++k)
        EXPECT_TRUE(flashed(*chips[k], ics[k])) << "chip " << k;
    if (first == 1) {
        EXPECT_TRUE(chips[0]->received().empty());
    }
    ASSERT_TRUE(settle());
    const auto all = progress(m);
    EXPECT_EQ(std::vector<double>(all.begin() + std::ptrdiff_t(before), all.end()),
              expectedProgress(ics, first));
    // Every chip booted: no manager is left connected.
    EXPECT_TRUE(connectionsPaired({{m, false}, {other, false}}));
}

std::vector<StartCase> startCases() {
    std::vector<StartCase> out;
    for (bool shared : {false, true})
        for (bool reversed : {false, true})
            for (ChipZero zero : {ChipZero::kPresent, ChipZero::kSilent, ChipZero::kBooted})
                for (bool mixed : {false, true})
                    out.push_back({shared, reversed, zero, mixed});
    return out;
}

std::string startName(const ::testing::TestParamInfo<StartCase>& info) {
    const StartCase& c = info.param;
    const char* zero[] = {"present", "silent", "booted"};
    return std::string(c.sharedPair ? "shared_pair" : "own_pair") +
           (c.reversed ? "_reversed_" : "_in_order_") + zero[int(c.chipZero)] +
           (c.mixedProtocols ? "_mixed" : "_2_0");
}

INSTANTIATE_TEST_SUITE_P(Table, StartOrder, ::testing::ValuesIn(startCases()), startName);

// Chip 1 drops off the bus in the middle of its download and stays away,
// while chip 2 is still in update mode: the manager announces nothing it
// cannot flash, and a second run neither starts at chip 2 nor reports
// success with chip 1 unwritten. Once chip 1 is back, the run completes.
TEST_F(UpdateRun, RunAfterAChipWasLeftUnfinishedDoesNotStartPastIt) {
    const std::vector<Ic> ics = {smallIc(0x0A01, 3), smallIc(0x0B02, 4), smallIc(0x0C03, 2)};
    std::vector<devsim::ChipConfig> chips;
    for (const Ic& ic : ics)
        chips.push_back(chipFor(ic, devsim::kProtocol2_0));
    chips[1].faults = {devsim::Fault{devsim::FaultPoint::kUnplug, 1u}};
    auto* m = prepare(ics, chips);
    EXPECT_EQ(run(m, ics), UPDATE_RESULT_FAILED);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(m->probeUpdateDevice(""));  // only chip 2 is there
    EXPECT_EQ(run(m, ics), UPDATE_RESULT_NO_DEVICE);
    EXPECT_FALSE(plugged[2].chip->lowestProgrammedAddress().has_value());
    EXPECT_TRUE(
        hasErrorLine("chip 1 (0b02), left unfinished by the last run, is not in update mode"));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(connectionsPaired({{m, false}}));

    // The user reconnects: chip 1 comes back in update mode.
    plugged[1].chip->beginSession();
    ASSERT_FALSE(
        kvtapp::hid::virtualBus().plug(plugged[1].chip->deviceSpec(), plugged[1].chip).empty());
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_CONNECTED, 2));
    EXPECT_EQ(run(m, ics), UPDATE_RESULT_SUCCESS);
    for (std::size_t k = 0; k < ics.size(); ++k)
        EXPECT_TRUE(flashed(*plugged[k].chip, ics[k])) << "chip " << k;
    EXPECT_TRUE(connectionsPaired({{m, false}}));
}

TEST_F(UpdateRun, StartsAtTheFirstChipThatAnswers) {
    const std::vector<Ic> ics = {smallIc(0x0A01, 4), smallIc(0x0B02, 6)};
    auto* m = prepare(ics, {chipFor(ics[1], devsim::kProtocol2_0)});
    EXPECT_EQ(run(m, ics), UPDATE_RESULT_SUCCESS);
    EXPECT_TRUE(flashed(*plugged[0].chip, ics[1]));
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_DISCONNECTED));
    EXPECT_EQ(progress(m), expectedProgress(ics, 1));
    EXPECT_EQ(progress(m).back(), 100.0);
}

// A host that starts the run from inside its CONNECTED callback, on the
// library's delivery thread. The run's progress must reach the callback while
// the run goes on (nested calls on that thread, in order, with no callback on
// another thread meanwhile), and its end, the last progress and then the
// DISCONNECTED, before the run returns.
struct RunFromCallback {
    static RunFromCallback& instance() {
        static RunFromCallback* const r = new RunFromCallback;  // outlives the delivery thread
        return *r;
    }
    static void KVTAPP_CALL callback(KVTHidManager*, int event, void* data, int length) {
        RunFromCallback& r = instance();
        const bool runThread = r.running.load() && std::this_thread::get_id() == r.runThreadId;
        if (r.running.load() && !runThread)
            r.otherThread = true;
        if (event == HID_EVENT_CONNECTED && !r.started.exchange(true)) {
            r.runThreadId = std::this_thread::get_id();
            r.running = true;
            const UpdateResult_E result = r.start();
            r.running = false;
            std::lock_guard lock(r.mutex);
            r.result = result;
            return;
        }
        double percent = -1;
        if (event == HID_EVENT_UPDATE_PROGRESS && data != nullptr && length == 8)
            std::memcpy(&percent, data, 8);
        std::lock_guard lock(r.mutex);
        r.seen.push_back({event, percent, runThread});
    }

    struct Seen {
        int event;
        double percent;
        bool duringRun;
    };
    std::function<UpdateResult_E()> start;
    std::atomic<bool> started{false};
    std::atomic<bool> running{false};
    std::atomic<bool> otherThread{false};
    std::thread::id runThreadId;
    std::mutex mutex;
    std::optional<UpdateResult_E> result;  // guarded by mutex
    std::vector<Seen> seen;                // guarded by mutex
};

TEST_F(UpdateRun, RunStartedInsideTheConnectedCallbackReportsWhileItRuns) {
    const std::vector<Ic> ics = {smallIc(0x0A01, 6)};
    RunFromCallback& r = RunFromCallback::instance();
    HidManagerConfig config = chipsConfig({{vid, 1, ics[0].chipId}});
    auto* m = static_cast<KVTAppDLL::HidManagerClass*>(
        NewHidManager(nullptr, &RunFromCallback::callback, &config));
    r.start = [&] { return run(m, ics); };
    ASSERT_TRUE(tervane::test::waitFor([&] { return m->initialOpenDone(); }));
    plugged.push_back(plugChip(chipFor(ics[0], devsim::kProtocol2_0)));
    ASSERT_TRUE(tervane::test::waitFor(
        [&] {
            std::lock_guard lock(r.mutex);
            return r.result.has_value();
        },
        std::chrono::seconds(20)));
    ASSERT_TRUE(settle());

    std::lock_guard lock(r.mutex);
    EXPECT_EQ(*r.result, UPDATE_RESULT_SUCCESS);
    EXPECT_TRUE(flashed(*plugged[0].chip, ics[0]));
    EXPECT_FALSE(r.otherThread.load()) << "a callback ran on another thread during the run";
    std::vector<double> percents;
    std::size_t lateProgress = 0;
    for (const RunFromCallback::Seen& e : r.seen) {
        if (e.event != HID_EVENT_UPDATE_PROGRESS)
            continue;
        percents.push_back(e.percent);
        lateProgress += e.duringRun ? 0 : 1;
    }
    EXPECT_EQ(percents, expectedProgress(ics, 0));
    EXPECT_EQ(lateProgress, 0u) << "progress delivered only after the run had returned";
    // The run's DISCONNECTED comes after its last progress, before it returns.
    std::size_t lastProgress = 0, disconnected = r.seen.size();
    for (std::size_t i = 0; i < r.seen.size(); ++i) {
        if (r.seen[i].event == HID_EVENT_UPDATE_PROGRESS)
            lastProgress = i;
        if (r.seen[i].event == HID_EVENT_DISCONNECTED && disconnected == r.seen.size())
            disconnected = i;
    }
    ASSERT_LT(disconnected, r.seen.size());
    EXPECT_GT(disconnected, lastProgress);
    EXPECT_TRUE(r.seen[disconnected].duringRun);
}

TEST_F(UpdateRun, SecondRunAnywhereInTheProcessIsBusy) {
    const std::vector<Ic> ics = {smallIc(0x0A01, 4)};
    devsim::ChipConfig chip = chipFor(ics[0], devsim::kProtocol2_0);
    chip.faults = {devsim::Fault{devsim::FaultPoint::kHang, 2}};  // holds the run ~0.5 s
    auto* m = prepare(ics, {chip});
    auto* other = newManager(chipsConfig({{vid, 1, 0x0A01}}));
    auto first = std::async(std::launch::async, [&] { return run(m, ics); });
    ASSERT_TRUE(tervane::test::waitFor([] { return g_updateInProgress.load(); }));
    EXPECT_EQ(run(other, ics), UPDATE_RESULT_BUSY);
    EXPECT_EQ(first.get(), UPDATE_RESULT_FAILED);
    EXPECT_EQ(Recorder::instance().count(other, HID_EVENT_DISCONNECTED), 0);
}

// A probe of another manager that is still waiting for a chip's answer when
// the run starts would share that answer with the run: the run waits for it,
// and no probe starts while the run is active.
TEST_F(UpdateRun, WaitsForProbesInFlightAndKeepsNewOnesOut) {
    const std::vector<Ic> ics = {smallIc(0x0A01, 4)};
    auto* m = prepare(ics, {chipFor(ics[0], devsim::kProtocol2_0)});
    const std::size_t before = plugged[0].chip->received().size();
    ASSERT_TRUE(enterProbe());  // stands for a probe in flight
    auto result = std::async(std::launch::async, [&] { return run(m, ics); });
    ASSERT_TRUE(tervane::test::waitFor([] { return g_updateInProgress.load(); }));
    // Refused while the run is active.
    EXPECT_FALSE(enterProbe());
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(plugged[0].chip->received().size(), before) << "the run talked to the chip";
    leaveProbe();
    EXPECT_EQ(result.get(), UPDATE_RESULT_SUCCESS);
    EXPECT_TRUE(flashed(*plugged[0].chip, ics[0]));
    EXPECT_TRUE(enterProbe());
    leaveProbe();
}

TEST_F(UpdateRun, RefusedImagesEndTheRunBeforeAnySearch) {
    const Ic good = smallIc(0x0A01, 4);
    auto edited = [&](std::size_t offset, std::uint32_t value) {
        Ic ic = good;
        std::memcpy(ic.image.data() + offset, &value, 4);
        reseal(ic.image);
        return ic;
    };
    Ic wrongChip = good;
    wrongChip.image[0] ^= 1;
    reseal(wrongChip.image);
    Ic tooLarge = good;
    tooLarge.image.resize(1024 * 1024 + 16);
    reseal(tooLarge.image);
    struct Case {
        const char* what;
        Ic ic;
    };
    const Case cases[] = {
        {"chip id of another IC", wrongChip},
        {"larger than the work buffer", tooLarge},
        {"block size 0", edited(12, 0)},
        {"no whole block", edited(8, 1000)},
        {"final block just past the data (F = N)", edited(20, 4 * 1024)},
        {"final block beyond the data", edited(20, 9 * 1024)},
        {"blocks reaching past the work buffer", edited(8, 2000 * 1024)},
    };
    auto* m = prepare({good}, {chipFor(good, devsim::kProtocol2_0)});
    ASSERT_TRUE(tervane::test::waitFor([&] { return m->pendingEvents() == 0; }));
    const auto eventsBefore = Recorder::instance().events(m).size();
    const auto receivedBefore = plugged[0].chip->received().size();
    for (const Case& c : cases)
        EXPECT_EQ(run(m, {c.ic}), UPDATE_RESULT_BAD_IMAGE) << c.what;
    EXPECT_EQ(plugged[0].chip->received().size(), receivedBefore);
    EXPECT_EQ(Recorder::instance().events(m).size(), eventsBefore);
    EXPECT_FALSE(g_updateInProgress.load());
    // The same manager still runs a good set.
    EXPECT_EQ(run(m, {good}), UPDATE_RESULT_SUCCESS);
}

TEST_F(UpdateRun, NoChipAnswersWithinTheSearch) {
    const std::vector<Ic> ics = {smallIc(0x0A01, 4)};
    auto* m = prepare(ics, {});
    EXPECT_EQ(run(m, ics), UPDATE_RESULT_NO_DEVICE);
    EXPECT_FALSE(g_updateInProgress.load());
    auto* empty = newManager(chipsConfig({}));
    EXPECT_EQ(empty->startUpdateDevice(nullptr, nullptr), UPDATE_RESULT_NO_DEVICE);
}

// A sibling device in update mode: it shares the later chips with the
// manager's variant, but its first chip is another one. The run must not
// take it for this variant's device with the first chip already updated:
// nothing is written and the result says why.
struct SiblingCase {
    const char* name;
    std::vector<std::uint16_t> plugged;  // chip ids in update mode, all on the pair
};

class Sibling : public UpdateRun, public ::testing::WithParamInterface<SiblingCase> {};

TEST_P(Sibling, AnotherDevicesChipOnTheSameIdsRefusesTheRun) {
    const std::vector<Ic> ics = {smallIc(0x0A01, 3), smallIc(0x0B02, 2), smallIc(0x0C03, 2)};
    std::vector<devsim::ChipConfig> chips;
    for (std::uint16_t id : GetParam().plugged)
        chips.push_back(devsim::chipConfigFor(vid, 1, id, devsim::kProtocol2_0));
    auto* m = prepare(ics, chips);
    EXPECT_EQ(run(m, ics), UPDATE_RESULT_WRONG_DEVICE);
    for (const PluggedChip& p : plugged)
        EXPECT_FALSE(p.chip->lowestProgrammedAddress().has_value()) << "a chip was written";
    EXPECT_TRUE(hasErrorLine("which is not one of this device's chips"));
    EXPECT_FALSE(g_updateInProgress.load());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Sibling,
    ::testing::Values(SiblingCase{"other_first_chip", {0x0D04, 0x0B02, 0x0C03}},
                      SiblingCase{"other_first_chip_plugged_last", {0x0B02, 0x0C03, 0x0D04}},
                      SiblingCase{"other_device_beside_this_one", {0x0A01, 0x0B02, 0x0E05}}),
    [](const ::testing::TestParamInfo<SiblingCase>& info) { return std::string(info.param.name); });

}  // namespace
