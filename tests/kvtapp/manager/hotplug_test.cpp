// Update-mode devices arriving and leaving: the probe, its CONNECTED payload,
// the removal outside and inside an update run, and the device search.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "devsim/simulator.h"
#include "hid/virtual_bus.h"
#include "kvtapp/log.h"
#include "manager/hotplug.h"
#include "manager/packet_link.h"
#include "sim.h"
#include "wait.h"

using namespace mgrtest;
using kvtapp::manager::findUpdateDevice;

namespace {

struct Hotplug : ::testing::Test {
    void SetUp() override {
        useShortTimings();
        LogRecorder::instance();
        vid = uniqueVendorId();
    }
    void TearDown() override { unplugEverything(); }
    std::uint16_t connectedWord(KVTHidManager* m) {
        for (const Event& e : Recorder::instance().events(m)) {
            if (e.code == HID_EVENT_CONNECTED && e.length == 2) {
                std::uint16_t word;
                std::memcpy(&word, e.data.data(), 2);
                return word;
            }
        }
        return 0xDEAD;
    }
    std::uint16_t vid = 0;
};

TEST_F(Hotplug, ArrivalConnectsEveryManagerListingTheChip) {
    struct Case {
        std::uint16_t valueWord1;
        std::uint16_t expectedFirst;
    };
    for (const Case c : {Case{0x1234, 0x1234}, Case{0xFFFF, 0}}) {
        const std::uint16_t v = uniqueVendorId();
        auto* first = newManager(chipsConfig({{v, 1, 0x0376}, {v, 1, 0x0377}}));
        auto* second = newManager(chipsConfig({{v, 1, 0x0064}, {v, 1, 0x0376}}));
        auto* unrelated = newManager(chipsConfig({{uniqueVendorId(), 1, 0x0376}}));
        for (auto* m : {first, second, unrelated})
            ASSERT_TRUE(tervane::test::waitFor([&] { return m->initialOpenDone(); }));
        devsim::ChipConfig chip = devsim::chipConfigFor(v, 1, 0x0376);
        chip.valueWord1 = c.valueWord1;
        const PluggedChip plugged = plugChip(chip);
        ASSERT_TRUE(Recorder::instance().waitFor(first, HID_EVENT_CONNECTED));
        ASSERT_TRUE(Recorder::instance().waitFor(second, HID_EVENT_CONNECTED));
        EXPECT_EQ(connectedWord(first), c.expectedFirst);
        EXPECT_EQ(connectedWord(second), 0);  // found, but not entry 0's chip
        EXPECT_TRUE(
            tervane::test::waitFor([&] { return first->subDevicePath() == plugged.path + '\0'; }));
        // The notice has been handled for every manager once a later one is.
        const PluggedChip marker = plugChip(devsim::chipConfigFor(uniqueVendorId(), 1, 0x0064));
        ASSERT_TRUE(LogRecorder::instance().waitForLine("DeviceIn() " + marker.path));
        EXPECT_EQ(Recorder::instance().count(unrelated, HID_EVENT_CONNECTED), 0);
        unplugEverything();
    }
}

TEST_F(Hotplug, ForeignPathIsRefusedWithoutSearching) {
    const PluggedChip plugged = plugChip(devsim::chipConfigFor(vid, 1, 0x0376));
    auto* m = newManager(chipsConfig({{vid, 1, 0x0376}}));
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_CONNECTED));  // the start-up probe
    // The watcher's own probe of the plug may still be under way (it asks the
    // chip too, even though the start-up probe announced it first).
    ASSERT_TRUE(settle());
    const std::size_t before = plugged.chip->received().size();
    EXPECT_FALSE(m->probeUpdateDevice("\\\\?\\hid#vid_dead&pid_beef#1&2&0&0000#{x}"));
    EXPECT_EQ(plugged.chip->received().size(), before);
    EXPECT_TRUE(m->probeUpdateDevice(plugged.path));
    EXPECT_GT(plugged.chip->received().size(), before);
}

// Three variants share chips, as Xbox Black, Xbox Blue and PS Black do: the
// first variant's run flashes every chip, and every manager that announced
// one of them hears of its departure once, whether a run is active or not.
// Once with all chips at once and a clean run, once with the chips one after
// the other, a failure on the second chip, the device power-cycled and a
// second run.
TEST_F(Hotplug, EveryManagerThatConnectedHearsOnceThatTheDeviceLeft) {
    for (const bool recovery : {false, true}) {
        SCOPED_TRACE(recovery ? "failure, power cycle, second run" : "one run");
        const std::uint16_t v = uniqueVendorId();
        const IcEntry table[] = {{v, 2, 0x0A01}, {v, 1, 0x0B02}, {v, 1, 0x0C03}};
        auto* black = newManager(chipsConfig({table[0], table[1], table[2]}));
        auto* blue = newManager(chipsConfig({{v, 2, 0x0D04}, table[1], table[2]}));
        auto* psBlack = newManager(chipsConfig({{v, 1, 0x0E05}, {v, 3, 0x0B02}}));
        for (auto* m : {black, blue, psBlack})
            ASSERT_TRUE(tervane::test::waitFor([&] { return m->initialOpenDone(); }));

        devsim::Simulator sim(kvtapp::hid::virtualBus());
        std::vector<std::vector<std::uint8_t>> images;
        const std::uint32_t blocks[] = {3, 6, 2};
        for (std::size_t k = 0; k < 3; ++k) {
            devsim::ChipConfig config = devsim::chipConfigFor(
                table[k].vendorId, table[k].productId, table[k].chipId, devsim::kProtocol2_0);
            if (recovery && k == 1)
                config.faults = {devsim::Fault{devsim::FaultPoint::kChecksum, 2u}};
            sim.addChip(config);
            images.push_back(makeImage(table[k].chipId, blocks[k], 0));
        }
        sim.setSequential(recovery);
        sim.setReplugAfterFault(std::chrono::milliseconds(30));
        for (const auto& chip : sim.chips()) {
            ASSERT_FALSE(sim.plug(chip).empty());
            if (recovery)
                break;
        }
        ASSERT_TRUE(Recorder::instance().waitFor(black, HID_EVENT_CONNECTED));
        if (!recovery) {
            ASSERT_TRUE(Recorder::instance().waitFor(blue, HID_EVENT_CONNECTED));
            ASSERT_TRUE(Recorder::instance().waitFor(psBlack, HID_EVENT_CONNECTED));
        }
        ASSERT_TRUE(settle());

        const unsigned char* data[] = {images[0].data(), images[1].data(), images[2].data()};
        const std::uint32_t sizes[] = {std::uint32_t(images[0].size()),
                                       std::uint32_t(images[1].size()),
                                       std::uint32_t(images[2].size())};
        if (recovery) {
            EXPECT_EQ(black->startUpdateDevice(data, sizes), UPDATE_RESULT_FAILED);
            ASSERT_TRUE(tervane::test::waitFor([&] { return sim.powerOns() == 1; }));
            // Back in update mode, the failed chip first: announced again.
            ASSERT_TRUE(Recorder::instance().waitFor(black, HID_EVENT_CONNECTED, 2));
            ASSERT_TRUE(settle());
        }
        EXPECT_EQ(black->startUpdateDevice(data, sizes), UPDATE_RESULT_SUCCESS);
        for (const auto& chip : sim.chips())
            EXPECT_TRUE(chip->imageComplete()) << std::hex << chip->chipId();
        EXPECT_TRUE(connectionsPaired({{black, false}, {blue, false}, {psBlack, false}}));
    }
}

TEST_F(Hotplug, DeviceFoundAtStartUpReportsItsRemovalAndReplug) {
    newManager(chipsConfig({{uniqueVendorId(), 1, 0x0376}}));  // the watcher listens
    const PluggedChip plugged = plugChip(devsim::chipConfigFor(vid, 1, 0x0376));
    // Its arrival notice may still be in flight: the arrival probe and the
    // start-up probe then race, and must still announce the device once.
    auto* m = newManager(chipsConfig({{vid, 1, 0x0376}}));
    ASSERT_TRUE(tervane::test::waitFor([&] { return m->initialOpenDone(); }));
    ASSERT_TRUE(LogRecorder::instance().waitForLine("DeviceIn() " + plugged.path));
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_CONNECTED));
    EXPECT_EQ(m->subDevicePath(), plugged.path + '\0');
    // Later probes, empty path or not, neither replace the known path nor
    // announce the device again.
    EXPECT_TRUE(m->probeUpdateDevice(""));
    EXPECT_TRUE(m->probeUpdateDevice(plugged.path + '\0'));
    ASSERT_TRUE(tervane::test::waitFor([&] { return m->pendingEvents() == 0; }));
    EXPECT_EQ(Recorder::instance().count(m, HID_EVENT_CONNECTED), 1);
    EXPECT_EQ(m->subDevicePath(), plugged.path + '\0');

    ASSERT_TRUE(kvtapp::hid::virtualBus().unplug(plugged.path));
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_DISCONNECTED));
    plugChip(devsim::chipConfigFor(vid, 1, 0x0376));
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_CONNECTED, 2));
    const std::vector<Event> events = Recorder::instance().events(m);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].code, HID_EVENT_DISCONNECTED);
}

// The chips of a controller leave one by one: when the announced one goes,
// the manager announces the next one still present, and no device present is
// left unannounced.
TEST_F(Hotplug, ManagerWhoseDeviceLeftAnnouncesAnotherStillPresent) {
    auto* m = newManager(chipsConfig({{vid, 1, 0x0A01}, {vid, 1, 0x0B02}}));
    ASSERT_TRUE(tervane::test::waitFor([&] { return m->initialOpenDone(); }));
    const PluggedChip a = plugChip(devsim::chipConfigFor(vid, 1, 0x0A01), 0);
    const PluggedChip b = plugChip(devsim::chipConfigFor(vid, 1, 0x0B02), 1);
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_CONNECTED));
    ASSERT_TRUE(settle());
    ASSERT_EQ(m->subDevicePath(), a.path + '\0');
    ASSERT_TRUE(kvtapp::hid::virtualBus().unplug(a.path));
    EXPECT_TRUE(connectionsPaired({{m, true}}));
    EXPECT_EQ(m->subDevicePath(), b.path + '\0');
    ASSERT_TRUE(kvtapp::hid::virtualBus().unplug(b.path));
    EXPECT_TRUE(connectionsPaired({{m, false}}));
}

// A chip of another variant arrives while a run holds the bus (the dongle's
// run; the simulator shows the PS chip after the dongle's first chip, and
// the dongle's second chip only after the PS chip): it is not probed during
// the run, and is announced once the run has ended. The dongle's run ends
// without its second chip, and its manager hears that its device left.
TEST_F(Hotplug, ArrivalDuringARunIsProbedOnceTheRunEnds) {
    const IcEntry first{vid, 2, 0x0A01}, psChip{vid, 3, 0x0B02}, second{vid, 1, 0x0C03};
    auto* dongle = newManager(chipsConfig({first, second}));
    auto* ps = newManager(chipsConfig({psChip}));
    for (auto* m : {dongle, ps})
        ASSERT_TRUE(tervane::test::waitFor([&] { return m->initialOpenDone(); }));
    devsim::Simulator sim(kvtapp::hid::virtualBus());
    for (const IcEntry& e : {first, psChip, second})
        sim.addChip(devsim::chipConfigFor(e.vendorId, e.productId, e.chipId));
    sim.setSequential(true);
    ASSERT_FALSE(sim.plug(sim.chips().front()).empty());
    ASSERT_TRUE(Recorder::instance().waitFor(dongle, HID_EVENT_CONNECTED));

    const auto a = makeImage(first.chipId, 3, 0), b = makeImage(second.chipId, 2, 0);
    const unsigned char* data[] = {a.data(), b.data()};
    const std::uint32_t sizes[] = {std::uint32_t(a.size()), std::uint32_t(b.size())};
    EXPECT_EQ(dongle->startUpdateDevice(data, sizes), UPDATE_RESULT_NO_DEVICE);
    EXPECT_TRUE(sim.isPlugged(*sim.chips()[1]));
    EXPECT_TRUE(Recorder::instance().waitFor(ps, HID_EVENT_CONNECTED, 1, std::chrono::seconds(3)));
    EXPECT_TRUE(connectionsPaired({{dongle, false}, {ps, true}}));
}

// A log callback that holds the watcher at its first line of a notice.
struct HeldWatcher {
    static HeldWatcher* current;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::pair<std::thread::id, std::string>> lines;

    static void KVTAPP_CALL callback(void*, int, const char* message, bool) {
        HeldWatcher& h = *current;
        std::unique_lock lock(h.mutex);
        if (std::strncmp(message, "WM_DEVICECHANGE", 15) != 0)
            return;
        h.lines.emplace_back(std::this_thread::get_id(), message);
        h.changed.notify_all();
        h.changed.wait_for(lock, std::chrono::seconds(10), [&] { return h.released; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};
HeldWatcher* HeldWatcher::current = nullptr;

TEST_F(Hotplug, NoticesAreHandledOffTheSourceThreadInTheirOrder) {
    auto* m = newManager(chipsConfig({{vid, 1, 0x0376}}));  // the watcher runs
    ASSERT_TRUE(tervane::test::waitFor([&] { return m->initialOpenDone(); }));
    ASSERT_TRUE(tervane::test::waitFor([] { return kvtapp::manager::noticesPending() == 0; }));
    HeldWatcher held;
    HeldWatcher::current = &held;
    SetLogSetting(&HeldWatcher::callback, "", 0);
    struct Restore {
        HeldWatcher& held;
        ~Restore() {
            held.release();
            tervane::test::waitFor([] { return kvtapp::manager::noticesPending() == 0; });
            LogRecorder::instance().install();
        }
    } restore{held};

    // The window procedure's part: it returns while the watcher is held.
    auto source = std::async(std::launch::async, [] {
        kvtapp::manager::onDeviceArrival("\\\\?\\HID#VID_DEAD&PID_0001#A");
        kvtapp::manager::onDeviceRemoval("\\\\?\\HID#VID_DEAD&PID_0001#A");
        kvtapp::manager::onDeviceArrival("\\\\?\\HID#VID_DEAD&PID_0002#B");
        return std::this_thread::get_id();
    });
    ASSERT_EQ(source.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const std::thread::id sourceThread = source.get();
    held.release();
    ASSERT_TRUE(tervane::test::waitFor([] { return kvtapp::manager::noticesPending() == 0; }));
    std::lock_guard lock(held.mutex);
    ASSERT_EQ(held.lines.size(), 3u);
    EXPECT_EQ(held.lines[0].second, "WM_DEVICECHANGE DeviceIn() \\\\?\\hid#vid_dead&pid_0001#a");
    EXPECT_EQ(held.lines[1].second, "WM_DEVICECHANGE DeviceOut() \\\\?\\hid#vid_dead&pid_0001#a");
    EXPECT_EQ(held.lines[2].second, "WM_DEVICECHANGE DeviceIn() \\\\?\\hid#vid_dead&pid_0002#b");
    for (const auto& [thread, line] : held.lines) {
        EXPECT_NE(thread, sourceThread);
        EXPECT_EQ(thread, held.lines[0].first);
    }
}

TEST(DeviceSearch, TimeOutUnderOnePassMakesNoAttempt) {
    const std::uint16_t vid = uniqueVendorId();
    const PluggedChip plugged = plugChip(devsim::chipConfigFor(vid, 1, 0x0376));
    EXPECT_FALSE(findUpdateDevice({{vid, 1}}, {0x0376}, 19).device);
    EXPECT_TRUE(plugged.chip->received().empty());
    EXPECT_TRUE(findUpdateDevice({{vid, 1}}, {0x0376}, 20).device);
    unplugEverything();
}

TEST(DeviceSearch, SecondDeviceOfSameIdsMatchesAtItsChipPosition) {
    const std::uint16_t vid = uniqueVendorId();
    const PluggedChip a = plugChip(devsim::chipConfigFor(vid, 1, 0x0111), 0);
    const PluggedChip b = plugChip(devsim::chipConfigFor(vid, 1, 0x0222), 1);
    const auto found = findUpdateDevice({{vid, 1}}, {0x0333, 0x0222, 0x0222}, 100);
    ASSERT_TRUE(found.device);
    EXPECT_EQ(found.chipIndex, 1u);
    EXPECT_FALSE(a.chip->received().empty());  // asked, and passed over
    EXPECT_FALSE(b.chip->received().empty());
    unplugEverything();
}

TEST(DeviceInfoReply, FFFFReadsAsZeroOnlyForTheFirstTwoValueWords) {
    kvtapp::manager::Packet reply{};
    const std::uint8_t words[] = {0x03, 0x76, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x35};
    std::memcpy(reply + 5, words, sizeof words);
    const auto info = kvtapp::manager::parseDeviceInfo(reply);
    EXPECT_EQ(info.chipId, 0x0376);
    EXPECT_EQ(info.valueWord1, 0);
    EXPECT_EQ(info.valueWord2, 0);
    EXPECT_EQ(info.valueWord3, 0xFFFF);
    EXPECT_EQ(info.protocolWord, 0x0235);
}

TEST(NoticeNames, SamePathIgnoresTheLastTwoCharactersOfTheShorter) {
    using kvtapp::manager::isSameDevicePath;
    EXPECT_TRUE(isSameDevicePath("abcdef", "abcdxy"));
    EXPECT_FALSE(isSameDevicePath("abcdef", "abxdef"));
    EXPECT_TRUE(isSameDevicePath("", "anything"));
    EXPECT_TRUE(isSameDevicePath("ab", "xy"));
    EXPECT_TRUE(isSameDevicePath("abc", "abcdefgh"));  // n = 3: one character compared
    EXPECT_EQ(kvtapp::manager::makeNoticeName("\\\\?\\HID#VID_0F0D&PID_018E"),
              "\\\\?\\hid#vid_0f0d&pid_018e");
}

}  // namespace
