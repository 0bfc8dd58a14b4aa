/*
 * Drives the device monitor by calling hidEventCallback directly, as the library would, and checks
 * the events that reach the shared shell and the device recorded as active. The suite starts the
 * monitor once with a simulated ps_red device, and each test then begins with ps_red active and no
 * events stored. A callback names its device by manager pointer, which the monitor looks up in its
 * table to find the variant. An accepted report is emitted twice, first under the variant's name
 * and then under its kind's. The shell, the table and the active device are process-wide, so the
 * setup before each test matters.
 */
#include "monitor.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "command_handler.h"
#include "log_lines.h"
#include "service_actions.h"
#include "service_fixture.h"

namespace tervane::firmware {
namespace {

using namespace std::chrono_literals;
using test::serviceShell;
using test::statuses;
using Strings = std::vector<std::string>;

// These are positions in the manager table, and the same numbers appear as the variant of the
// active device.
constexpr int kPsRed = 6;
constexpr int kXboxBlue = 1;

void sendProgress(int variantIndex, double percent) {
    // The payload is the raw bytes of a double, and its address is good only during this call. The
    // tests read the resulting events straight afterwards.
    hidEventCallback(test::managerOf(variantIndex), HID_EVENT_UPDATE_PROGRESS, &percent,
                     sizeof percent);
}

// Runs first in file order (all cases share one process under Wine): nothing
// may be emitted before the monitor exists. What is reported that early is
// kept for the start (early_status_test.cpp); a manager the start never
// created is then dropped.
TEST(MonitorBeforeStart, CallbacksEmitNothing) {
    // Once another suite has started the monitor in this process, the state before the start
    // cannot be had again, so the test is skipped.
    if (managerTable() != nullptr)
        GTEST_SKIP() << "the monitor of this process has already started";
    test::LogLines log;
    int fakeManager = 0;
    // The address of a local int serves as a manager pointer that no table entry can equal.
    hidEventCallback(reinterpret_cast<kvt::HidManager*>(&fakeManager), HID_EVENT_CONNECTED, nullptr,
                     0);
    EXPECT_TRUE(serviceShell()->events().empty());
    for (const auto& line : log.all())
        EXPECT_EQ(line.find(" error "), std::string::npos) << line;
}

// A simulated ps_red controller in update mode, found by the real library.
class MonitorTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Must come before the start command loads the library, because it sets the library's
        // folder and the simulated device.
        test::prepareService("ps_red");
        commands::TaskPool pool;
        commands::CommandHandler handler(guitar_multi::serviceActions(), pool);
        bool answered = false;
        // The flag is checked right after handle returns, so this also requires the start command
        // to answer before returning, with success and a null value.
        handler.handle("guitar_ps_monitor_start", nullptr, serviceShell(),
                       [&](commands::Answer a) { answered = a.ok && a.value.is_null(); });
        ASSERT_TRUE(answered);
        ASSERT_NE(managerTable(), nullptr);
        ASSERT_TRUE(test::sawStatus("guitar_ps:status", "CONNECTED"));
        // Several managers may report the same device, so wait for late reports to end; otherwise
        // they would land among the events a test counts.
        test::waitQuiet();
        initialEvents = serviceShell()->events();
    }

    // Kept apart because SetUp clears the shell before the first test can look at what the start
    // itself produced.
    static inline std::vector<shell::Event> initialEvents;

    void SetUp() override {
        ASSERT_NE(managerTable(), nullptr);
        serviceShell()->clear();
        // Whatever else the library reported, ps_red is the device in hand.
        hidEventCallback(test::managerOf(kPsRed), HID_EVENT_CONNECTED, nullptr, 0);
        // The report just made emitted two events of its own. Dropping them lets the tests expect
        // exact counts.
        serviceShell()->clear();
    }
};

TEST_F(MonitorTest, StartCreatedEightManagersAndTheDeviceConnectedUnderVariantThenKind) {
    const ManagerTable& table = *managerTable();
    // The set folds duplicates together, so a size of 8 means eight different pointers. A null
    // would still count as one of them, hence the separate check below.
    EXPECT_EQ(std::set<kvt::HidManager*>(table.begin(), table.end()).size(), 8u);
    EXPECT_EQ(std::count(table.begin(), table.end(), nullptr), 0);

    // The library's own report: the variant's event first, then the kind's.
    auto named = [](const shell::Event& e, const char* name) {
        return e.name == name && e.payload == "CONNECTED";
    };
    // Searches rather than taking the first event, because other managers may have reported the
    // device earlier.
    const auto variantFirst =
        std::find_if(initialEvents.begin(), initialEvents.end(),
                     [&](auto& e) { return named(e, "guitar_ps_red:status"); });
    ASSERT_NE(variantFirst, initialEvents.end());
    // The variant's event could be the last one stored, and the next line reads the one after it.
    ASSERT_NE(variantFirst + 1, initialEvents.end());
    EXPECT_TRUE(named(*(variantFirst + 1), "guitar_ps:status"));

    // Replayed: the same pair, and the record follows.
    hidEventCallback(table[kPsRed], HID_EVENT_CONNECTED, nullptr, 0);
    const auto events = serviceShell()->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "guitar_ps_red:status");
    EXPECT_EQ(events[0].payload, "CONNECTED");
    EXPECT_EQ(events[1].name, "guitar_ps:status");
    EXPECT_EQ(events[1].payload, "CONNECTED");
    EXPECT_EQ(test::activeDevice().variant, kPsRed);
    EXPECT_EQ(test::activeDevice().manager, table[kPsRed]);
}

// A page that starts again (a reload, a new web view, a second visit of a
// device screen) learns the statuses it missed: the last one of each
// platform, sent to the shell that asked, and no manager is made again.
TEST_F(MonitorTest, SecondStartCreatesNothingAndSendsTheLastStatusesAgain) {
    // A copy, not a reference: comparing the live table with itself after the second start would
    // prove nothing.
    const ManagerTable before = *managerTable();
    hidEventCallback(test::managerOf(kXboxBlue), HID_EVENT_DISCONNECTED, nullptr, 0);
    hidEventCallback(test::managerOf(kPsRed), HID_EVENT_CONNECTED, nullptr, 0);
    serviceShell()->clear();
    const auto fresh = std::make_shared<shell::HeadlessShell>();
    monitorStart(fresh);
    EXPECT_EQ(*managerTable(), before);
    // Keyed by event name, so a later status overwrites an earlier one and the order between
    // platforms is not tested.
    std::map<std::string, nlohmann::json> last;
    for (const auto& event : fresh->events()) {
        EXPECT_TRUE(event.name.ends_with(":status")) << event.name << ": no run, no progress";
        last[event.name] = event.payload;
    }
    EXPECT_EQ(last["guitar_xbox_blue:status"], "NOT CONNECTED");
    EXPECT_EQ(last["guitar_ps_red:status"], "CONNECTED");
    EXPECT_EQ(last["guitar_ps:status"], "CONNECTED");
    EXPECT_TRUE(serviceShell()->events().empty());
}

TEST_F(MonitorTest, DisconnectOfAnotherManagerLeavesTheActiveDevice) {
    hidEventCallback(test::managerOf(kXboxBlue), HID_EVENT_DISCONNECTED, nullptr, 0);
    const auto events = serviceShell()->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "guitar_xbox_blue:status");
    EXPECT_EQ(events[0].payload, "NOT CONNECTED");
    EXPECT_EQ(events[1].name, "guitar_xbox:status");
    EXPECT_EQ(events[1].payload, "NOT CONNECTED");
    EXPECT_EQ(test::activeDevice().variant, kPsRed);

    // This time the manager is the one on record, so its disconnect clears the active device.
    hidEventCallback(test::managerOf(kPsRed), HID_EVENT_DISCONNECTED, nullptr, 0);
    EXPECT_EQ(test::activeDevice().variant, kNoDevice);
    EXPECT_EQ(statuses("guitar_ps:status"), Strings{"NOT CONNECTED"});
}

TEST_F(MonitorTest, TheLastConnectedReportWins) {
    // ps_red has not disconnected, yet the new report takes its place. No "NOT CONNECTED" is sent
    // for the device that was replaced, as the empty guitar_ps list shows.
    hidEventCallback(test::managerOf(kXboxBlue), HID_EVENT_CONNECTED, nullptr, 0);
    EXPECT_EQ(test::activeDevice().variant, kXboxBlue);
    EXPECT_EQ(test::activeDevice().manager, test::managerOf(kXboxBlue));
    EXPECT_EQ(statuses("guitar_xbox:status"), Strings{"CONNECTED"});
    EXPECT_EQ(statuses("guitar_ps:status"), Strings{});
}

TEST_F(MonitorTest, ProgressIsRoundedToTwoDecimalsHalvesAwayFromZero) {
    // 0.125 is exact in binary, so it is a true half: times 100 it is 12.5, which goes to 13 and
    // gives 0.13, where rounding halves to even would give 0.12. -0.125 goes to -0.13, away from
    // zero rather than up. 33.3349 becomes 3333.49 and drops to 33.33.
    const std::pair<double, double> cases[] = {
        {12.3456, 12.35}, {66.666666, 66.67}, {100.0, 100.0},  {0.0, 0.0},
        {0.125, 0.13},    {33.3349, 33.33},   {-0.125, -0.13},
    };
    for (const auto& [sent, shown] : cases) {
        serviceShell()->clear();
        sendProgress(kPsRed, sent);
        const auto events = serviceShell()->events();
        ASSERT_EQ(events.size(), 2u) << sent;
        EXPECT_EQ(events[0].name, "guitar_ps_red:update_progress");
        EXPECT_EQ(events[1].name, "guitar_ps:update_progress");
        EXPECT_DOUBLE_EQ(events[0].payload.get<double>(), shown) << sent;
        EXPECT_DOUBLE_EQ(events[1].payload.get<double>(), shown) << sent;
    }
}

TEST_F(MonitorTest, ProgressWithoutEightBytesIsLoggedAndDropped) {
    test::LogLines log;
    const double percent = 50.0;
    // First a good pointer with too few bytes, then the right length with no data. Both are
    // refused with the same message, which quotes the length passed, so the second one reads 8.
    hidEventCallback(test::managerOf(kPsRed), HID_EVENT_UPDATE_PROGRESS, &percent, 4);
    hidEventCallback(test::managerOf(kPsRed), HID_EVENT_UPDATE_PROGRESS, nullptr, 8);
    EXPECT_EQ(log.messagesStartingWith("Invalid"),
              (Strings{"Invalid data length for UpdateProgress message: 4",
                       "Invalid data length for UpdateProgress message: 8"}));
    for (const auto& line : log.all())
        EXPECT_NE(line.find(" error ui::guitar_multi::firmware: "), std::string::npos) << line;
    EXPECT_TRUE(serviceShell()->events().empty());
}

TEST_F(MonitorTest, UpdatingAndFailureCodesEmitTheirStatus) {
    hidEventCallback(test::managerOf(kPsRed), HID_EVENT_UPDATING, nullptr, 0);
    hidEventCallback(test::managerOf(kPsRed), HID_EVENT_FAILED_DEVICE_DISCONNECTED, nullptr, 0);
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(statuses("guitar_ps_red:status"),
              (Strings{"UPDATING", "FAILED_DEVICE_DISCONNECTED"}));
    EXPECT_EQ(statuses("guitar_ps:status"), (Strings{"UPDATING", "FAILED_DEVICE_DISCONNECTED"}));
    // Even FAILED_DEVICE_DISCONNECTED leaves the active device alone; it is reported as a status
    // and does not act as a disconnect.
    EXPECT_EQ(test::activeDevice().variant, kPsRed);
}

TEST_F(MonitorTest, OtherCodesAndUnknownManagersHaveNoEffect) {
    test::LogLines log;
    const double data = 1.0;
    // Sent from xbox_blue while ps_red is active, so a code wrongly taken for a connect would show
    // up as a changed active device.
    for (int code : {int{HID_EVENT_INPUT_REPORT}, int{HID_EVENT_NO_DEVICE}, 7, -1})
        hidEventCallback(test::managerOf(kXboxBlue), code, &data, sizeof data);
    int stranger = 0;
    hidEventCallback(reinterpret_cast<kvt::HidManager*>(&stranger), HID_EVENT_CONNECTED, nullptr,
                     0);
    hidEventCallback(nullptr, HID_EVENT_DISCONNECTED, nullptr, 0);
    EXPECT_TRUE(serviceShell()->events().empty());
    // Ignored codes and unknown managers are not logged either, unlike progress with bad data.
    EXPECT_TRUE(log.all().empty());
    EXPECT_EQ(test::activeDevice().variant, kPsRed);
}

TEST_F(MonitorTest, MonitorStopLeavesEventsFlowing) {
    commands::TaskPool pool;
    commands::CommandHandler handler(guitar_multi::serviceActions(), pool);
    for (const char* stop : {"guitar_ps_monitor_stop", "guitar_multi_monitor_stop"})
        handler.handle(stop, nullptr, serviceShell(), [](commands::Answer) {});
    // After both stop commands a report still emits its events and still moves the active device.
    hidEventCallback(test::managerOf(kXboxBlue), HID_EVENT_CONNECTED, nullptr, 0);
    EXPECT_EQ(statuses("guitar_xbox_blue:status"), Strings{"CONNECTED"});
    EXPECT_EQ(test::activeDevice().variant, kXboxBlue);
}

}  // namespace
}  // namespace tervane::firmware
