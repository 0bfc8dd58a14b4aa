#include "upgrade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>

#include "catalog.h"
#include "command_handler.h"
#include "history.h"
#include "log_lines.h"
#include "service_actions.h"
#include "service_fixture.h"
#include "wait.h"

namespace tervane::firmware {
namespace {

using namespace std::chrono_literals;
using test::serviceShell;
using test::statuses;
using Strings = std::vector<std::string>;

// ctest runs this program once per variant (the simulated device is fixed for
// the life of a process) and names the variant in UPGRADE_TEST_VARIANT.
const Variant& variantUnderTest() {
    const char* id = std::getenv("UPGRADE_TEST_VARIANT");
    const Variant* v = findVariant(id ? id : "xbox_black");
    if (v == nullptr)
        ADD_FAILURE() << "unknown UPGRADE_TEST_VARIANT " << id;
    return v ? *v : variant(0);
}

std::string statusEvent(std::string_view platform) {
    return "guitar_" + std::string(platform) + ":status";
}
std::string progressEvent(std::string_view platform) {
    return "guitar_" + std::string(platform) + ":update_progress";
}

struct Service {
    commands::TaskPool pool;
    commands::CommandHandler handler{guitar_multi::serviceActions(), pool};

    // Invokes a command and waits (bounded) for its one answer. `onAnswer`
    // runs when the answer is given, on the answering thread.
    commands::Answer invoke(const std::string& name, std::function<void()> onAnswer = {}) {
        auto answer = std::make_shared<std::promise<commands::Answer>>();
        auto future = answer->get_future();
        handler.handle(name, nullptr, serviceShell(), [answer, onAnswer](commands::Answer a) {
            if (onAnswer)
                onAnswer();
            answer->set_value(std::move(a));
        });
        if (future.wait_for(5s) != std::future_status::ready)
            return commands::Answer::failure("no answer within 5 s");
        return future.get();
    }
};

// Starts the monitor on the simulated device and waits until the library has
// reported it. Chip lists of several variants overlap, so more than one
// manager may report it; the variant under test is made the last report, as
// it would be on a desk with only that device.
void connect(Service& service, const Variant& v) {
    ASSERT_TRUE(service.invoke("guitar_" + std::string(v.kind) + "_monitor_start").ok);
    test::watchLibraryTraffic();
    ASSERT_TRUE(test::sawStatus(statusEvent(v.identifier), "CONNECTED"));
    test::waitQuiet();
    if (test::activeDevice().variant != v.index)
        hidEventCallback(test::managerOf(v.index), HID_EVENT_CONNECTED, nullptr, 0);
    ASSERT_EQ(test::activeDevice().variant, v.index);
    serviceShell()->clear();
}

// Index of the first event at or after `from` with this name and payload.
size_t indexOf(const std::vector<shell::Event>& events, const std::string& name,
               const nlohmann::json& payload, size_t from = 0) {
    for (size_t i = from; i < events.size(); ++i) {
        if (events[i].name == name && events[i].payload == payload)
            return i;
    }
    return events.size();
}

TEST(UpgradeOnSimulator, FlashesTheVariantAndReportsEachStep) {
    const Variant& v = variantUnderTest();
    // Each simulated chip writes what it was programmed with into this folder
    // when it reboots.
    const std::filesystem::path dumps = test::makeTempDir("tervane-upgrade-dump");
    test::prepareService((std::string(v.identifier) + ";dump=" + dumps.string()).c_str());
    Service service;
    connect(service, v);

    test::LogLines log;
    const auto command = "guitar_" + std::string(v.kind) + "_firmware_upgrade";
    // Counted when the answer is given, not when this thread gets to look.
    std::atomic<std::size_t> progressAtAnswer{0};
    ASSERT_TRUE(service
                    .invoke(command,
                            [&] {
                                progressAtAnswer =
                                    serviceShell()->events(progressEvent(v.kind)).size();
                            })
                    .ok);
    EXPECT_EQ(progressAtAnswer.load(), 0u) << "the command answers before the run reports progress";

    // Ends with "UPDATED" or the failure status; the library's disconnect
    // follows on both events.
    ASSERT_TRUE(serviceShell()->waitFor(
        [&](const shell::Event& e) {
            return e.name == statusEvent(v.kind) &&
                   (e.payload == "UPDATED" || e.payload == "FAILED_DEVICE_DISCONNECTED");
        },
        120s));
    ASSERT_TRUE(test::waitFor([&] {
        const auto all = serviceShell()->events();
        return indexOf(all, statusEvent(v.kind), "NOT CONNECTED",
                       indexOf(all, statusEvent(v.identifier), "NOT CONNECTED")) < all.size();
    }));
    EXPECT_TRUE(log.messagesStartingWith("").empty()) << log.all().front();

    // The variant's own statuses, exactly; the kind's carry the same ones.
    const Strings expected{"UPDATING", "UPDATED", "NOT CONNECTED"};
    EXPECT_EQ(statuses(statusEvent(v.identifier)), expected);
    const auto events = serviceShell()->events();
    const size_t updating = indexOf(events, statusEvent(v.kind), "UPDATING");
    const size_t updated = indexOf(events, statusEvent(v.kind), "UPDATED", updating);
    const size_t gone = indexOf(events, statusEvent(v.kind), "NOT CONNECTED", updated);
    EXPECT_LT(gone, events.size()) << "UPDATING, UPDATED, NOT CONNECTED in that order";

    // Progress: several rising values from the library, ending with its 100,
    // then one 100 from the run, and "UPDATED" no sooner than 300 ms after
    // the run's.
    const std::vector<double> progress = test::progress(progressEvent(v.kind));
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 100.0), 2);
    EXPECT_EQ(progress.back(), 100.0);
    EXPECT_LT(progress.front(), progress[progress.size() - 3]);
    EXPECT_EQ(test::progress(progressEvent(v.identifier)), progress);
    for (double p : progress)
        EXPECT_NEAR(p * 100, std::round(p * 100), 1e-6) << "two decimals at most";
    const size_t hundred = indexOf(events, progressEvent(v.kind), 100.0,
                                   indexOf(events, progressEvent(v.kind), 100.0) + 1);
    ASSERT_LT(hundred, events.size());
    EXPECT_LT(hundred, updated);
    EXPECT_GE(events[updated].at - events[hundred].at, kUpdatedDelay);

    // The library's end-of-run disconnect cleared the record.
    EXPECT_EQ(test::activeDevice().variant, kNoDevice);

    // Every chip holds the data blocks of its own image: the images went to
    // the library in chip order.
    for (const IcEntry& chip : v.chips) {
        char name[16];
        std::snprintf(name, sizeof name, "%04x.bin", chip.chipId);
        const std::string flashed = test::readFile(dumps / name);
        const FirmwareImage* image = findImage(chip.chipId);
        ASSERT_NE(image, nullptr);
        const auto word = [&](size_t at) {
            return std::uint32_t(image->bytes[at]) | std::uint32_t(image->bytes[at + 1]) << 8 |
                   std::uint32_t(image->bytes[at + 2]) << 16 |
                   std::uint32_t(image->bytes[at + 3]) << 24;
        };
        const std::uint32_t dataSize = word(8), blockSize = word(12);
        const size_t dataStart = 64 + 4 * size_t(dataSize / blockSize);
        const std::string data(image->bytes.begin() + dataStart,
                               image->bytes.begin() + dataStart + dataSize);
        EXPECT_EQ(flashed.size(), data.size()) << name;
        EXPECT_TRUE(flashed == data) << name << " differs from its image's data";
    }
}

TEST(UpgradeOnSimulator, AFailedFlashEndsWithTheFailedStatus) {
    // The second chip of a dongle sends a wrong block checksum.
    const Variant& v = *findVariant("xbox_dongle_black");
    test::prepareService("xbox_dongle_black;fault=01ef:checksum");
    Service service;
    connect(service, v);

    test::LogLines log;
    ASSERT_TRUE(service.invoke("guitar_xbox_dongle_firmware_upgrade").ok);
    ASSERT_TRUE(test::sawStatus(statusEvent(v.kind), "FAILED_DEVICE_DISCONNECTED", 120s));
    ASSERT_TRUE(test::sawStatus(statusEvent(v.identifier), "NOT CONNECTED", 10s));

    const Strings failed = log.messagesStartingWith("Update failed with result code: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0], "Update failed with result code: 4");
    // Reported while the run still held the device: before the library's
    // end-of-run disconnect reaches the page.
    EXPECT_EQ(statuses(statusEvent(v.identifier)),
              (Strings{"UPDATING", "FAILED_DEVICE_DISCONNECTED", "NOT CONNECTED"}));
    const auto progress = test::progress(progressEvent(v.kind));
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 100.0), 0);
}

// A double click: two upgrade commands back to back. The first run flashes
// the device and spends it, so the second finds none and the page stays at
// "UPDATED" rather than going back to "UPDATING" and then failing on a device
// that has already rebooted.
TEST(UpgradeOnSimulator, TwoCommandsBackToBackFlashOnce) {
    const Variant& v = *findVariant("xbox_black");
    test::prepareService("xbox_black");
    Service service;
    connect(service, v);

    test::LogLines log;
    ASSERT_TRUE(service.invoke("guitar_xbox_firmware_upgrade").ok);
    ASSERT_TRUE(service.invoke("guitar_xbox_firmware_upgrade").ok);
    // Both runs have ended once the second has logged its outcome.
    const std::string none = "Upgrade triggered, but no active device found. Aborting.";
    ASSERT_TRUE(test::waitFor(
        [&] {
            return !log.messagesStartingWith(none).empty() ||
                   !log.messagesStartingWith("Update failed").empty();
        },
        120s));
    ASSERT_TRUE(test::sawStatus(statusEvent(v.kind), "NOT CONNECTED"));
    test::waitQuiet();

    EXPECT_EQ(statuses(statusEvent(v.kind)), (Strings{"UPDATING", "UPDATED", "NOT CONNECTED"}));
    EXPECT_EQ(log.messagesStartingWith(""), Strings{none});
}

// Two devices of different kinds in update mode at once, an Xbox dongle and a
// PS controller, the PS one reported last: a page flashes only a device of
// its own kind, whichever was reported last.
TEST(UpgradeOnSimulator, APageFlashesOnlyADeviceOfItsKind) {
    // No chip of either is in a variant list of the other one's kind.
    test::prepareService("2f24:0001:03b8 0351:0001:01ef 3651:0001:03a5 3651:0001:0377",
                         "KVTAPP_SIMULATE");
    const Variant& dongle = *findVariant("xbox_dongle_black");
    const Variant& ps = *findVariant("ps_red");
    Service service;
    ASSERT_TRUE(service.invoke("guitar_xbox_dongle_monitor_start").ok);
    test::watchLibraryTraffic();
    ASSERT_TRUE(test::sawStatus(statusEvent(dongle.identifier), "CONNECTED"));
    ASSERT_TRUE(test::sawStatus(statusEvent(ps.identifier), "CONNECTED"));
    test::waitQuiet();
    hidEventCallback(test::managerOf(ps.index), HID_EVENT_CONNECTED, nullptr, 0);
    serviceShell()->clear();

    // The PS dongle page: no device of its kind, so nothing is flashed.
    test::LogLines log;
    EXPECT_EQ(firmwareUpgrade(serviceShell(), "ps_dongle"), std::nullopt);
    EXPECT_EQ(log.messagesStartingWith(""),
              Strings{"Upgrade triggered for guitar_ps_dongle, but the device connected is a PS "
                      "Controller Red (guitar_ps). Aborting."});
    EXPECT_TRUE(serviceShell()->events().empty());

    // The Xbox dongle page flashes the dongle, not the PS controller.
    ASSERT_TRUE(service.invoke("guitar_xbox_dongle_firmware_upgrade").ok);
    ASSERT_TRUE(test::sawStatus(statusEvent(dongle.kind), "NOT CONNECTED", 120s));
    EXPECT_EQ(statuses(statusEvent(dongle.identifier)),
              (Strings{"UPDATING", "UPDATED", "NOT CONNECTED"}));
    EXPECT_EQ(statuses(statusEvent(dongle.kind)),
              (Strings{"UPDATING", "UPDATED", "NOT CONNECTED"}));
    for (const std::string_view platform : {ps.identifier, ps.kind}) {
        const Strings seen = statuses(statusEvent(platform));
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "UPDATING"), 0) << platform;
    }
    ActiveDeviceLock active;
    EXPECT_EQ(active.ofKind(ps.kind)->variant, ps.index) << "the PS page can still flash its own";
}

// The library refuses the image set: the xbox_black manager given the
// dongle's images (the first carries chip 03b8, not 03b0). The page must not
// be left at "UPDATING".
TEST(UpgradeOnSimulator, ARejectedImageCheckEndsWithTheFailedStatus) {
    const Variant& device = *findVariant("xbox_black");
    test::prepareService("xbox_black");
    Service service;
    connect(service, device);
    const Variant& v = *findVariant("xbox_dongle_black");
    {
        ActiveDeviceLock active;
        ASSERT_EQ(active->manager, test::managerOf(device.index));
        active->variant = v.index;  // the manager stays xbox_black's
    }

    test::LogLines log;
    EXPECT_EQ(firmwareUpgrade(serviceShell()), kvt::kUpdateResultBadImage);
    EXPECT_EQ(log.messagesStartingWith("Firmware binary check failed for "),
              Strings{"Firmware binary check failed for Xbox Dongle"});
    EXPECT_EQ(log.messagesStartingWith("Update failed with result code: "),
              Strings{"Update failed with result code: 2"});
    for (const std::string_view platform : {v.identifier, v.kind}) {
        EXPECT_EQ(statuses(statusEvent(platform)),
                  (Strings{"UPDATING", "FAILED_DEVICE_DISCONNECTED"}))
            << platform;
    }
    EXPECT_TRUE(test::progress(progressEvent(v.kind)).empty());
}

// A recovery run: the device's first chip was written by an earlier run and
// has rebooted into its firmware, so the window's run begins at the second
// chip, the first one still in update mode. The first chip was not seen by
// this run: its history line must not claim it was updated.
TEST(UpgradeOnSimulator, ARunBegunAfterTheFirstChipRecordsItAsNotSeen) {
    // ps_red's second chip alone (its first, 03a5, is not on the bus).
    test::prepareService("3651:0001:0377", "KVTAPP_SIMULATE");
    const Variant& v = *findVariant("ps_red");
    Service service;
    connect(service, v);
    // A history of its own, so the last line is this run's.
    const std::filesystem::path data = test::makeTempDir("tervane-not-seen");
    test::setEnv("XDG_DATA_HOME", data.string().c_str());
    test::setEnv("LOCALAPPDATA", data.string().c_str());

    EXPECT_EQ(firmwareUpgrade(serviceShell(), v.kind), kvt::kUpdateResultSuccess);
    const std::vector<nlohmann::json> runs = readHistory(historyPath(), nullptr);
    ASSERT_FALSE(runs.empty());
    const nlohmann::json& run = runs.back();
    EXPECT_EQ(run["variant"], v.identifier);
    EXPECT_EQ(run["frontEnd"], "tervane-updater");
    ASSERT_EQ(run["chips"].size(), 2u) << run.dump();
    EXPECT_EQ(run["chips"][0]["chip"], "03a5");
    EXPECT_EQ(run["chips"][0]["outcome"], kNotSeen) << run.dump();
    EXPECT_EQ(run["chips"][1]["outcome"], "updated") << run.dump();
}

// Without simulation: the library would use the real device backend.
TEST(UpgradeWithoutSimulation, NoActiveDeviceLogsOnceAndEmitsNothing) {
    test::prepareService(nullptr);
    if (test::activeDevice().variant != kNoDevice)
        GTEST_SKIP() << "a device is already active in this process";
    test::LogLines log;
    Service service;
    ASSERT_TRUE(service.invoke("guitar_xbox_firmware_upgrade").ok);
    const std::string line = "Upgrade triggered, but no active device found. Aborting.";
    ASSERT_TRUE(test::waitFor([&] { return !log.messagesStartingWith(line).empty(); }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.messagesStartingWith(""), Strings{line});
    EXPECT_TRUE(serviceShell()->events().empty());
}

TEST(UpgradeWithoutSimulation, DevelopmentImagesNeverReachARealDevice) {
    if (!developmentImages())
        GTEST_SKIP() << "release images may be flashed to real devices";
    test::prepareService(nullptr);
    Service service;
    ASSERT_TRUE(service.invoke("guitar_xbox_monitor_start").ok);
    test::waitQuiet(100ms);
    // As if the real backend had found an xbox_green controller.
    const Variant& v = *findVariant("xbox_green");
    hidEventCallback(test::managerOf(v.index), HID_EVENT_CONNECTED, nullptr, 0);
    serviceShell()->clear();

    test::LogLines log;
    EXPECT_EQ(firmwareUpgrade(serviceShell()), std::nullopt) << "the library was not asked";
    EXPECT_EQ(log.messagesStartingWith(""),
              Strings{"Development firmware can only be flashed to simulated devices"});
    // Nothing was sent: no "UPDATING", no progress, straight to the failure.
    EXPECT_EQ(statuses(statusEvent(v.identifier)), Strings{"FAILED_DEVICE_DISCONNECTED"});
    EXPECT_EQ(statuses(statusEvent(v.kind)), Strings{"FAILED_DEVICE_DISCONNECTED"});
    EXPECT_TRUE(test::progress(progressEvent(v.kind)).empty());
}

}  // namespace
}  // namespace tervane::firmware
