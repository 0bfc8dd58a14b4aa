// The monitor over stand-in libraries whose first manager reports its device
// while the monitor is still creating the others, as the real library does
// for a device already plugged in when the program starts.
#include <gtest/gtest.h>

#include "env.h"
#include "files.h"
#include "headless_shell.h"
#include "log_lines.h"
#include "monitor.h"
#include "vendor_library.h"

namespace tervane::firmware {
namespace {

TEST(MonitorStart, AStatusReportedBeforeTheMonitorIsReadyIsDeliveredOnceItIs) {
    kvt::testing::setTemporaryDirectory(test::makeTempDir("tervane-early-status") / "kvt");
    test::unsetEnv("TERVANE_SIMULATE");
    test::unsetEnv("KVTAPP_SIMULATE");
    const auto shell = std::make_shared<shell::HeadlessShell>();
    test::LogLines log;

    monitorStart(shell);

    // Delivered by the start itself: the page sees the device without a replug.
    const auto events = shell->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "guitar_xbox_black:status");
    EXPECT_EQ(events[0].payload, "CONNECTED");
    EXPECT_EQ(events[1].name, "guitar_xbox:status");
    EXPECT_EQ(events[1].payload, "CONNECTED");
    ActiveDeviceLock active;
    EXPECT_EQ(active->variant, 0);
    EXPECT_EQ(active->manager, (*managerTable())[0]);
    EXPECT_EQ(active.ofKind("xbox")->variant, 0);
    for (const auto& line : log.all())
        EXPECT_EQ(line.find(" error "), std::string::npos) << line;
}

}  // namespace
}  // namespace tervane::firmware
