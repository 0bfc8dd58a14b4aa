// Simulated devices on the virtual bus, reached through the hid_ functions.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <numeric>

#include "devsim/simulator.h"
#include "files.h"
#include "hid/backend.h"
#include "hid_link.h"
#include "tervane/firmware/dev_images.h"
#include "tervane/md5.h"
#include "wait.h"

namespace devsim::test {
namespace {

using tervane::test::waitFor;

// Gives each test its own Simulator on the one virtual bus that the whole suite shares. Tests set
// up chips through sim and act as the host through the hid_ functions, so a result can be checked
// from both sides. Loops that need a clean device for each case replace sim themselves.
class OnTheBus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kvtapp::hid::selectVirtualBusForTests();
        ASSERT_EQ(hid_init(), 0);
    }
    void SetUp() override { sim = std::make_unique<Simulator>(kvtapp::hid::virtualBus()); }
    void TearDown() override { sim.reset(); }

    Scenario scenario(const std::string& text) {
        auto parsed = parseScenario(text);
        // EXPECT, since gtest's ASSERT macros need a function that returns void. After a parse
        // error the test therefore goes on with the scenario it got.
        EXPECT_EQ(parsed.error, "");
        return parsed.scenario;
    }

    // Finds the chip on the bus and flashes its development image.
    HostRun flash(std::uint16_t vid, std::uint16_t pid, std::uint16_t chipId, HostProtocol protocol,
                  bool lastIc = true) {
        const auto image = tervane::firmware::makeDevImage(chipId);
        ImageView view(image);
        hid_device* device = openChip(vid, pid, chipId);
        if (!device) {
            HostRun none;
            none.failure = "not found";
            return none;
        }
        HidLink link(device);
        HostOptions options;
        options.protocol = protocol;
        options.lastIc = lastIc;
        return flashImage(link, view, options);
    }

    // Compares with the data part of a freshly made image, which starts at block 0; the header is
    // not in a dump. The size comes first because memcmp would read past a shorter buffer. A
    // failing ASSERT leaves only this helper, and the calling test goes on.
    static void expectHoldsImage(const std::vector<std::uint8_t>& bytes, std::uint16_t chipId) {
        const auto image = tervane::firmware::makeDevImage(chipId);
        ImageView view(image);
        ASSERT_EQ(bytes.size(), std::size_t{view.dataSize});
        EXPECT_EQ(std::memcmp(bytes.data(), view.blockData(0), view.dataSize), 0);
    }

    std::unique_ptr<Simulator> sim;
};

// The scenario of the issue: three chips, three protocols, flashed one after
// the other by a scripted host; each reboots into a dump of its flash.
TEST_F(OnTheBus, ThreeChipsThreeProtocols) {
    const auto dir = tervane::test::makeTempDir("devsim-dump");
    sim->start(scenario("2f24:0001:03b0 0351:0001:0377@0101 0351:0001:0064@0100;plug=0;dump=" +
                        dir.string()));
    // The protocol must match the word after @ in the scenario: 0101 is 1.1, 0100 is 1.0, and no
    // word means 2.0. The finish code depends on protocol and position: 2.0 sends 0x12 even for a
    // chip that is not the last, while 1.1 sends 0x11 for such a chip and the last one, on 1.0,
    // gets 0x12.
    struct Step {
        std::uint16_t vid, pid, chipId;
        HostProtocol protocol;
        std::uint8_t finish;
    } steps[] = {{0x2F24, 1, 0x03B0, HostProtocol::k2_0, 0x12},
                 {0x0351, 1, 0x0377, HostProtocol::k1_1, 0x11},
                 {0x0351, 1, 0x0064, HostProtocol::k1_0, 0x12}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.chipId);
        const HostRun run = flash(s.vid, s.pid, s.chipId, s.protocol, s.chipId == 0x0064);
        ASSERT_TRUE(run.ok) << run.failure << " at " << run.step;
        EXPECT_TRUE(run.finishAnswered);
        auto chip = sim->chip(s.chipId);
        EXPECT_EQ(chip->finishCode(), s.finish);
        // The reboot: the update-mode interface leaves the bus.
        EXPECT_TRUE(waitFor([&] { return !sim->isPlugged(*chip); }));
        expectHoldsImage(chip->dumpImage(), s.chipId);
        const auto file = dir / tervane::firmware::devImageFileName(s.chipId);
        const std::string dumped = tervane::test::readFile(file);
        expectHoldsImage({dumped.begin(), dumped.end()}, s.chipId);
        // Flash at the image's base address.
        const auto image = tervane::firmware::makeDevImage(s.chipId);
        ImageView view(image);
        EXPECT_EQ(chip->readFlash(view.base, 4),
                  std::vector<std::uint8_t>(view.blockData(0), view.blockData(0) + 4));
    }
    std::filesystem::remove_all(dir);
}

TEST_F(OnTheBus, FlashIdRequestAndEnumeration) {
    sim->start(scenario("2f24:0001:03b0 0351:0001:0377@0101 0351:0001:0064@0100;plug=0"));
    // Devices may appear some time after start returns, so the list is polled. The count is 2
    // because the filter 0351:0001 fits the chips 0377 and 0064 but not 2f24:0001:03b0.
    ASSERT_TRUE(waitFor([&] {
        hid_device_info* list = hid_enumerate(0x0351, 0x0001);
        int n = 0;
        for (auto* d = list; d; d = d->next)
            ++n;
        hid_free_enumeration(list);
        return n == 2;
    }));
    hid_device* device = hid_open(0x2F24, 0x0001, 1, 0x03B0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(hid_getFlashId(device), 0x03B0);
    hid_close(device);
}

// Faults named in the scenario change the outcome where they say.
TEST_F(OnTheBus, FaultsFromTheScenario) {
    // One row per fault: the text after the chip id in fault=, the outcome, and the block at which
    // the host gives up. The finish fault is the one that leaves the run successful.
    struct Case {
        const char* fault;
        bool ok;
        const char* failure;
        std::uint32_t step;
    } cases[] = {
        {"checksum:3", false, "checksum", 3}, {"verify-write:2", false, "write verify", 2},
        {"begin:4", false, "write begin", 4}, {"unplug:1", false, "no answer to begin", 1},
        {"no-info", false, "not found", 0},   {"finish", true, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // The new simulator is constructed before the old one is destroyed, so both exist for a
        // moment; start is called only once the old one is gone.
        sim = std::make_unique<Simulator>(kvtapp::hid::virtualBus());
        sim->start(scenario(std::string("0351:0001:0064;plug=0;fault=0064:") + c.fault));
        ASSERT_TRUE(waitFor([&] { return sim->isPlugged(*sim->chip(0x0064)); }));
        // With no-info the open is meant to fail, and a limit of 200 ms keeps that case from
        // waiting the 5000 ms the others are allowed.
        std::chrono::milliseconds limit(c.ok || std::string(c.failure) != "not found" ? 5000 : 200);
        const auto image = tervane::firmware::makeDevImage(0x0064);
        ImageView view(image);
        hid_device* device = openChip(0x0351, 0x0001, 0x0064, limit);
        HostRun run;
        if (!device) {
            run.failure = "not found";
        } else {
            HidLink link(device);
            run = flashImage(link, view, {});
        }
        EXPECT_EQ(run.ok, c.ok);
        EXPECT_EQ(run.failure, c.failure);
        EXPECT_EQ(run.step, c.step);
        if (c.ok) {
            EXPECT_FALSE(run.finishAnswered);
        }
    }
}

// A hung chip takes the host's writes and never answers; the host's read
// returns only when the chip is pulled.
TEST_F(OnTheBus, HangHoldsTheHostUntilUnplugged) {
    sim->start(scenario("0351:0001:0064;plug=0;fault=0064:hang:2"));
    const auto image = tervane::firmware::makeDevImage(0x0064);
    ImageView view(image);
    hid_device* device = openChip(0x0351, 0x0001, 0x0064);
    ASSERT_NE(device, nullptr);
    HidLink link(device);
    // flashImage blocks in a read, so it needs its own thread. host is declared after image, view
    // and link: its destructor waits for the thread, so it must run before theirs.
    auto host = std::async(std::launch::async, [&] { return flashImage(link, view, {}); });
    auto chip = sim->chip(0x0064);
    // Two 0xE5 commands and 0xE2 as the newest one mean that blocks 0 and 1 are through and the
    // host has sent the begin of block 2, which will get no answer.
    ASSERT_TRUE(waitFor([&] {
        const auto cmds = chip->commandBytes();
        return std::count(cmds.begin(), cmds.end(), 0xE5) == 2 && cmds.back() == 0xE2;
    }));
    EXPECT_EQ(host.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The unplug has to come before host.get(), which would otherwise wait on a read that never
    // returns.
    ASSERT_TRUE(sim->unplug(*chip));
    const HostRun run = host.get();
    EXPECT_EQ(run.failure, "no answer to begin");
    EXPECT_EQ(run.step, 2u);
}

// Walks the whole chain: chip 03B0 alone, then 0064 once the first has left, then the controller
// once both are done. The first two stages check that the next device is still absent, so one
// plugged too early fails the test.
TEST_F(OnTheBus, SequentialChipsThenTheController) {
    sim->start(
        scenario("2f24:0001:03b0 0351:0001:0064@0101;plug=0;sequential;allok;"
                 "ctrl=0f0d:018e:5:1"));
    auto first = sim->chip(0x03B0);
    auto second = sim->chip(0x0064);
    ASSERT_TRUE(waitFor([&] { return sim->isPlugged(*first); }));
    EXPECT_FALSE(sim->isPlugged(*second));

    HostRun run = flash(0x2F24, 1, 0x03B0, HostProtocol::k2_0, false);
    ASSERT_TRUE(run.ok) << run.failure;
    // The text starts at byte 9 of the answer; 12 compares its characters without the terminating
    // null. With allok even the first chip sends it.
    EXPECT_EQ(std::memcmp(&run.finishAnswer[9], "ALLUpdateOK.", 12), 0);
    ASSERT_TRUE(waitFor([&] { return sim->isPlugged(*second); }));
    EXPECT_FALSE(sim->isPlugged(*sim->controller()));

    run = flash(0x0351, 1, 0x0064, HostProtocol::k1_1);
    ASSERT_TRUE(run.ok) << run.failure;
    ASSERT_TRUE(waitFor([&] { return sim->isPlugged(*sim->controller()); }));

    // The controller's handshake through hid_write / hid_read.
    hid_device* ctrl = hid_openById(0x0F0D, 0x018E, 5, 1);
    ASSERT_NE(ctrl, nullptr);
    // Byte 0 is the report id and 64 bytes of payload follow. These calls return 1 on success, not
    // a byte count as in hidapi.
    unsigned char out[65] = {0x00, 0x45};
    ASSERT_EQ(hid_write(ctrl, out, sizeof out), 1);
    unsigned char in[65] = {0x00};
    ASSERT_EQ(hid_read(ctrl, in, sizeof in), 1);
    ASSERT_EQ(in[1], 0x45);
    // The reply is the MD5 of the 16 bytes the controller sent from offset 4. It goes back at the
    // same offset, with its length 0x10 and a one-byte sum in front.
    const auto digest = tervane::md5(in + 4, 16);
    std::memset(out, 0, sizeof out);
    out[1] = 0x46;
    out[2] = 0x10;
    // The cast keeps the low byte of the sum: sixteen bytes of 0xFF would add up to 0x0FF0 and
    // give 0xF0.
    out[3] = static_cast<unsigned char>(std::accumulate(digest.begin(), digest.end(), 0));
    std::memcpy(out + 4, digest.data(), 16);
    ASSERT_EQ(hid_write(ctrl, out, sizeof out), 1);
    std::memset(in, 0, sizeof in);
    ASSERT_EQ(hid_read(ctrl, in, sizeof in), 1);
    EXPECT_EQ(in[1], 0x46);
    EXPECT_EQ(in[4], 0);
    hid_close(ctrl);
}

// reboot=: the next chip appears only once the one before has rebooted,
// that long after it left; a power cycle during the reboot decides instead.
TEST_F(OnTheBus, RebootTimeHoldsTheNextChipBack) {
    for (const bool powerCycle : {false, true}) {
        SCOPED_TRACE(powerCycle ? "power cycle during the reboot" : "the reboot ends");
        sim = std::make_unique<Simulator>(kvtapp::hid::virtualBus());
        // 600000 ms is far longer than the test runs, so in that case only the power cycle can
        // bring the second chip; 150 ms is short enough to wait out.
        sim->start(scenario(std::string("2f24:0001:03b0 0351:0001:0064@0101;plug=0;sequential;") +
                            (powerCycle ? "reboot=600000" : "reboot=150")));
        auto first = sim->chip(0x03B0);
        auto second = sim->chip(0x0064);
        ASSERT_TRUE(waitFor([&] { return sim->isPlugged(*first); }));
        // Taken before the download, so the time checked below includes it. The check is a lower
        // bound, and a slow machine cannot break it.
        const auto flashed = std::chrono::steady_clock::now();
        ASSERT_TRUE(flash(0x2F24, 1, 0x03B0, HostProtocol::k2_0, false).ok);
        ASSERT_TRUE(waitFor([&] { return !sim->isPlugged(*first); }));
        if (powerCycle) {
            EXPECT_FALSE(sim->isPlugged(*second));
            sim->powerCycle(std::chrono::milliseconds(0));
            ASSERT_TRUE(waitFor([&] { return sim->powerOns() == 1; }));
        } else {
            ASSERT_TRUE(waitFor([&] { return sim->isPlugged(*second); }));
            EXPECT_GE(std::chrono::steady_clock::now() - flashed, std::chrono::milliseconds(150));
        }
        EXPECT_TRUE(sim->isPlugged(*second));
        EXPECT_FALSE(sim->isPlugged(*first));
    }
}

// The bus carries out the timing (one report per frame each way); the
// scenario's latency must reach every device it plugs.
TEST_F(OnTheBus, LatencyReachesEveryDevice) {
    // With a plug delay of 60000 ms nothing reaches the bus during the test; the latency is read
    // from each device's spec, which exists before plugging.
    sim->start(scenario("0351:0001:0064 2f24:0001:03b0;plug=60000;latency=usb-fs;ctrl=1:2:5:1"));
    for (const auto& chip : sim->chips())
        EXPECT_EQ(chip->deviceSpec().reportLatency.count(), 1000);
    EXPECT_EQ(sim->controller()->deviceSpec().reportLatency.count(), 1000);
    EXPECT_FALSE(sim->isPlugged(*sim->chip(0x0064)));  // not before the plug delay
}

// replug=: a fault power-cycles the whole device once the failing exchange
// is over. Every chip without a whole image comes back in update mode, its
// flash kept, its fault gone, so the repeated download completes; a chip
// with its whole image comes back in normal mode.
TEST_F(OnTheBus, ReplugAfterAFaultBringsBackWhatIsNotFinished) {
    struct Case {
        const char* fault;
        bool firstFails;
    } cases[] = {
        {"checksum:3", true}, {"verify-write:2", true}, {"unplug:1", true}, {"finish", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        sim = std::make_unique<Simulator>(kvtapp::hid::virtualBus());
        sim->start(scenario(std::string("2f24:0001:03b0 0351:0001:0064;plug=0;replug=30;"
                                        "ctrl=0f0d:018e:5:1;fault=03b0:") +
                            c.fault));
        auto first = sim->chip(0x03B0);
        auto second = sim->chip(0x0064);
        // A handle the host holds on the other chip: the power cycle takes
        // the whole device away, so it dies too.
        hid_device* held = openChip(0x0351, 0x0001, 0x0064);
        ASSERT_NE(held, nullptr);
        HidLink heldLink(held);

        HostRun run = flash(0x2F24, 1, 0x03B0, HostProtocol::k2_0, false);
        EXPECT_EQ(run.ok, !c.firstFails) << run.failure;
        ASSERT_TRUE(waitFor([&] { return sim->powerOns() == 1; }));
        DeviceInfoWords info;
        // The held handle stays dead although chip 0064 is back on the bus, as checked below; the
        // host must open the chip again, as flash does.
        EXPECT_FALSE(queryInfo(heldLink, 0, &info));
        // With finish the image went in whole and only the answer was lost, so the chip returns in
        // normal mode and is not seen on the bus; the other three rows leave it incomplete and
        // plugged.
        EXPECT_EQ(first->imageComplete(), !c.firstFails);
        EXPECT_EQ(sim->isPlugged(*first), c.firstFails);
        EXPECT_TRUE(sim->isPlugged(*second));
        EXPECT_FALSE(sim->isPlugged(*sim->controller()));
        if (c.firstFails) {
            EXPECT_TRUE(first->lowestProgrammedAddress().has_value()) << "flash kept";
            run = flash(0x2F24, 1, 0x03B0, HostProtocol::k2_0, false);
            ASSERT_TRUE(run.ok) << run.failure << " at " << run.step;
        }
        expectHoldsImage(first->dumpImage(), 0x03B0);
        run = flash(0x0351, 1, 0x0064, HostProtocol::k2_0);
        ASSERT_TRUE(run.ok) << run.failure << " at " << run.step;
        expectHoldsImage(second->dumpImage(), 0x0064);
        ASSERT_TRUE(waitFor([&] { return sim->isPlugged(*sim->controller()); }));
        EXPECT_EQ(sim->powerOns(), 1u) << "a fault that fired shows only once";

        // By hand: both chips boot their firmware, only the controller is seen.
        sim->powerOff();
        // Checked without waiting: powerOff and powerOn have taken effect when they return.
        EXPECT_FALSE(sim->isPlugged(*sim->controller()));
        sim->powerOn();
        EXPECT_TRUE(sim->isPlugged(*sim->controller()));
        EXPECT_FALSE(sim->isPlugged(*first) || sim->isPlugged(*second));
    }
}

// A download broken off without a fault (the host stops) leaves an image that
// cannot boot: after a power cycle the chip is in update mode again.
TEST_F(OnTheBus, PowerCycleKeepsAnInterruptedChipInUpdateMode) {
    sim->start(scenario("0351:0001:0064@0101;plug=0;sequential;ctrl=0f0d:018e:5:1"));
    auto chip = sim->chip(0x0064);
    const auto image = tervane::firmware::makeDevImage(0x0064);
    ImageView view(image);
    {
        hid_device* device = openChip(0x0351, 0x0001, 0x0064);
        ASSERT_NE(device, nullptr);
        HidLink link(device);
        HostOptions options;
        options.protocol = HostProtocol::k1_1;
        // The host leaves out block 5 and the chip refuses the next one, so the download ends
        // without FINISH and without any fault set in the chip.
        options.quirk = Quirk::kSkipBlock;
        options.quirkStep = 5;
        EXPECT_FALSE(flashImage(link, view, options).ok);
    }
    sim->powerCycle(std::chrono::milliseconds(0));
    ASSERT_TRUE(waitFor([&] { return sim->powerOns() == 1; }));
    EXPECT_FALSE(chip->imageComplete());
    EXPECT_TRUE(sim->isPlugged(*chip));
    EXPECT_FALSE(sim->isPlugged(*sim->controller()));
    const HostRun run = flash(0x0351, 1, 0x0064, HostProtocol::k1_1);
    ASSERT_TRUE(run.ok) << run.failure;
    EXPECT_TRUE(chip->imageComplete());
    ASSERT_TRUE(waitFor([&] { return sim->isPlugged(*sim->controller()); }));
}

// A chip added by hand stays off the bus until plug, which returns its device path, and an open
// link stops answering once unplug pulls it.
TEST_F(OnTheBus, PlugAndUnplugAtWill) {
    ChipConfig config = chipConfigFor(0x3651, 0x0001, 0x0401);
    config.valueWord1 = 0xFFFF;
    auto chip = sim->addChip(config);
    EXPECT_FALSE(sim->isPlugged(*chip));
    const std::string path = sim->plug(chip);
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path.find("vid_3651&pid_0001"), std::string::npos);
    hid_device* device = openChip(0x3651, 0x0001, 0x0401);
    ASSERT_NE(device, nullptr);
    HidLink link(device);
    DeviceInfoWords info;
    ASSERT_TRUE(queryInfo(link, 0, &info));
    EXPECT_EQ(info.valueWord1, 0xFFFF);
    EXPECT_TRUE(sim->unplug(*chip));
    EXPECT_FALSE(queryInfo(link, 0, &info));
    EXPECT_FALSE(sim->isPlugged(*chip));
}

}  // namespace
}  // namespace devsim::test
