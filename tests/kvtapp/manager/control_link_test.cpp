// The control channel against the simulated controller interface and two
// misbehaving ones.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "hid/hid_internal.h"
#include "hid/virtual_bus.h"
#include "sim.h"
#include "tervane/hexdump.h"
#include "wait.h"

using namespace mgrtest;

namespace {

constexpr std::uint16_t kProductId = 0x0A01;

struct ControlChannel : ::testing::Test {
    void SetUp() override {
        useShortTimings();
        LogRecorder::instance();
        vid = uniqueVendorId();
    }
    void TearDown() override { unplugEverything(); }

    devsim::ControllerConfig controllerConfig() const {
        devsim::ControllerConfig c;
        c.vendorId = vid;
        c.productId = kProductId;
        c.usage = 5;
        c.usagePage = 1;
        c.outputReportId = 0x21;
        c.inputReportId = 0x22;
        return c;
    }
    HidManagerConfig managerConfig() const {
        HidManagerConfig m{};
        m.vendorId = vid;
        m.productId = kProductId;
        m.usage = 5;
        m.usagePage = 1;
        m.outputReportId = 0x21;
        m.inputReportId = 0x22;
        m.outputReportLength = 65;
        m.inputReportLength = 65;
        return m;
    }
    // Plugs a behaviour under the controller's identity; returns its path.
    std::string plug(std::shared_ptr<kvtapp::hid::DeviceBehaviour> behaviour) {
        devsim::Controller shape(controllerConfig());
        return kvtapp::hid::virtualBus().plug(shape.deviceSpec(), std::move(behaviour));
    }

    // No controller ids (a new manager each time), but the reports' shape.
    HidManagerConfig bareConfig() const {
        HidManagerConfig m = managerConfig();
        m.vendorId = 0;
        m.productId = 0;
        return m;
    }

    std::uint16_t vid = 0;
};

// The manager finds the controller at start-up, passes the handshake and
// announces it without data.
TEST_F(ControlChannel, InitialOpenHandshakesAndAnnounces) {
    auto controller = std::make_shared<devsim::Controller>(controllerConfig());
    plug(controller);
    auto* m = newManager(managerConfig());
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_CONNECTED));
    const Event e = Recorder::instance().events(m).front();
    EXPECT_FALSE(e.hadData);
    EXPECT_EQ(e.length, 0);
    EXPECT_EQ(controller->verdicts(), std::vector<bool>{true});
    hid_device* device = m->getHidDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(m->setHidDevice(device));  // binding it again keeps it open
    EXPECT_EQ(controller->verdicts(), (std::vector<bool>{true, true}));
}

TEST_F(ControlChannel, DeviceWhoseHandleIsGoneIsForgotten) {
    const std::string path = plug(std::make_shared<devsim::Controller>(controllerConfig()));
    auto* m = newManager(bareConfig());
    hid_device* device = hid_open_path(path.c_str());
    ASSERT_TRUE(m->setHidDevice(device));
    ASSERT_EQ(m->getHidDevice(), device);
    kvtapp::hid::loseOsHandleForTests(device);
    EXPECT_EQ(m->getHidDevice(), nullptr);
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_DISCONNECTED));
    // Forgotten: the next call finds no device at all.
    EXPECT_EQ(m->getHidDevice(), nullptr);
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_NO_DEVICE));
    EXPECT_EQ(Recorder::instance().count(m, HID_EVENT_DISCONNECTED), 1);
    hid_close(device);  // set by the caller, so the caller's to close
}

// Answers every input report with a challenge whose byte 1 is wrong, and
// counts the output reports it gets.
struct WrongChallenge : kvtapp::hid::DeviceBehaviour {
    bool onWrite(const std::uint8_t*, std::size_t, kvtapp::hid::DeviceIo&) override {
        return false;
    }
    bool onSetOutputReport(const std::uint8_t* data, std::size_t, kvtapp::hid::DeviceIo&) override {
        sent.push_back(data[1]);
        return true;
    }
    bool onGetInputReport(std::uint8_t* data, std::size_t length, kvtapp::hid::DeviceIo&) override {
        std::memset(data + 1, 0, length - 1);
        data[1] = 0x44;
        return true;
    }
    std::vector<std::uint8_t> sent;  // the devices' calls are serialised
};

TEST_F(ControlChannel, WrongChallengeFailsWithoutSendingTheAnswer) {
    auto device = std::make_shared<WrongChallenge>();
    const std::string path = plug(device);
    auto* m = newManager(bareConfig());
    hid_device* handle = hid_open_path(path.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(m->setHidDevice(handle));
    EXPECT_EQ(device->sent, std::vector<std::uint8_t>{0x45});  // the request only
}

// Never answers an input-report request until unplugged.
struct Silent : kvtapp::hid::DeviceBehaviour {
    bool onWrite(const std::uint8_t*, std::size_t, kvtapp::hid::DeviceIo&) override {
        return false;
    }
    bool onSetOutputReport(const std::uint8_t*, std::size_t, kvtapp::hid::DeviceIo&) override {
        return true;
    }
    bool onGetInputReport(std::uint8_t* data, std::size_t, kvtapp::hid::DeviceIo& io) override {
        // The handshake of setHidDevice gets a quick refusal; later reads
        // wait.
        if (++calls == 1)
            return false;
        io.waitUnplugged(std::chrono::seconds(5));
        data[1] = 0x45;  // too late: nobody may see this any more
        ++finished;
        return false;
    }
    std::atomic<int> calls{0};
    std::atomic<int> finished{0};
};

TEST_F(ControlChannel, ReadThatTimesOutFailsAndStillLogsTheBuffer) {
    auto silent = std::make_shared<Silent>();
    const std::string path = plug(silent);
    auto* m = newManager(bareConfig());
    m->setHidDevice(hid_open_path(path.c_str()));  // its handshake read also gives up

    std::uint8_t buffer[256] = {0x22};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m->readControlReport(buffer, 20));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(
        LogRecorder::instance().contains("hid_read:  " + tervane::formatHexDump(buffer, 20)));
    // Unplugging wakes the abandoned read; it writes only into storage of
    // its own. (The manager's start-up handshake may have left a read of its
    // own waiting too, so one or more finish.)
    unplugEverything();
    ASSERT_TRUE(tervane::test::waitFor([&] { return silent->finished >= 1; }));
    EXPECT_EQ(buffer[1], 0);
}

TEST_F(ControlChannel, ErrorPackageIsLoggedAndTheReadStillSucceeds) {
    struct Case {
        std::uint8_t number;
        const char* name;
    };
    const Case cases[] = {
        {0xE1, "APP_PROG_ERROR_CONSOLE_OCCUPIED"}, {0x05, "Unknow 5"}, {0x9C, "Unknow -100"}};
    auto controller = std::make_shared<devsim::Controller>(controllerConfig());
    const std::string path = plug(controller);
    auto* m = newManager(bareConfig());
    m->setHidDevice(hid_open_path(path.c_str()));
    for (const Case& c : cases) {
        controller->sendErrorCode(c.number);
        std::uint8_t buffer[256] = {0x22};
        EXPECT_TRUE(m->readControlReport(buffer, 65)) << c.name;
        EXPECT_EQ(buffer[1], 0x5E);
        EXPECT_TRUE(LogRecorder::instance().contains(
            std::string("Error: Receive ErrorCode Package: ErrorCode is") + c.name))
            << c.name;
    }
}

TEST_F(ControlChannel, ControllerArrivalAndRemovalFollowTheDevice) {
    auto* m = newManager(managerConfig());  // nothing plugged yet
    ASSERT_TRUE(tervane::test::waitFor([&] { return m->initialOpenDone(); }));
    auto controller = std::make_shared<devsim::Controller>(controllerConfig());
    const std::string path = plug(controller);
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_CONNECTED));
    EXPECT_TRUE(LogRecorder::instance().contains("ControllerPluggedIn(), m_hidDevicePath:" + path));
    EXPECT_EQ(controller->verdicts(), std::vector<bool>{true});
    ASSERT_TRUE(kvtapp::hid::virtualBus().unplug(path));
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_DISCONNECTED));
    EXPECT_EQ(m->getHidDevice(), nullptr);
}

// An interface with the right ids but another usage is opened, checked and
// left alone.
TEST_F(ControlChannel, ArrivalWithAnotherUsageLeavesTheManagerAlone) {
    auto* m = newManager(managerConfig());
    ASSERT_TRUE(tervane::test::waitFor([&] { return m->initialOpenDone(); }));
    devsim::ControllerConfig wrong = controllerConfig();
    wrong.usage = 6;
    auto controller = std::make_shared<devsim::Controller>(wrong);
    const std::string path = kvtapp::hid::virtualBus().plug(controller->deviceSpec(), controller);
    ASSERT_TRUE(LogRecorder::instance().waitForLine("DeviceIn() " + path));
    // A second arrival is handled only after the first (one notice thread).
    devsim::ControllerConfig other = controllerConfig();
    other.productId = kProductId + 1;
    const std::string markerPath = kvtapp::hid::virtualBus().plug(
        devsim::Controller(other).deviceSpec(), std::make_shared<devsim::Controller>(other));
    ASSERT_TRUE(LogRecorder::instance().waitForLine("DeviceIn() " + markerPath));
    EXPECT_EQ(Recorder::instance().count(m, HID_EVENT_CONNECTED), 0);
    EXPECT_TRUE(controller->verdicts().empty());
}

}  // namespace
