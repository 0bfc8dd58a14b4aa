// Under Wine: an upgrade run holds the power request from before it reports
// "UPDATING" until after its last status, then clears and closes it. The
// system's calls are replaced by recording ones (power_request_win32.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog.h"
#include "power_request_win32.h"
#include "service_actions.h"
#include "service_fixture.h"
#include "upgrade.h"

namespace tervane::firmware {
namespace {

// Each call, with the number of status events emitted before it.
std::vector<std::pair<std::string, std::size_t>> g_calls;
const HANDLE kRequest = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(0x5150));

std::size_t statusesSoFar() {
    return test::statuses("guitar_xbox_dongle:status").size();
}
HANDLE WINAPI recordCreate(PREASON_CONTEXT) {
    g_calls.emplace_back("create", statusesSoFar());
    return kRequest;
}
BOOL WINAPI recordSet(HANDLE, POWER_REQUEST_TYPE type) {
    g_calls.emplace_back(type == PowerRequestSystemRequired ? "set" : "set?", statusesSoFar());
    return TRUE;
}
BOOL WINAPI recordClear(HANDLE, POWER_REQUEST_TYPE type) {
    g_calls.emplace_back(type == PowerRequestSystemRequired ? "clear" : "clear?", statusesSoFar());
    return TRUE;
}
BOOL WINAPI recordClose(HANDLE request) {
    g_calls.emplace_back(request == kRequest ? "close" : "close?", statusesSoFar());
    return TRUE;
}

// The xbox_black manager given the dongle's images: the run reports
// "UPDATING", the library's check refuses them, and the run ends with the
// failure status, all on this thread.
TEST(UpgradePowerRequest, HeldFromBeforeUpdatingUntilAfterTheLastStatus) {
    test::prepareService("xbox_black;plug=600000");
    commands::Actions actions = guitar_multi::serviceActions();
    actions.monitorStart(test::serviceShell());
    const Variant& device = *findVariant("xbox_black");
    hidEventCallback(test::managerOf(device.index), HID_EVENT_CONNECTED, nullptr, 0);
    {
        ActiveDeviceLock active;
        active->variant = findVariant("xbox_dongle_black")->index;
    }
    test::serviceShell()->clear();

    power::PowerRequestApi& api = power::powerRequestApi();
    const power::PowerRequestApi saved = api;
    api.create = &recordCreate;
    api.set = &recordSet;
    api.clear = &recordClear;
    api.close = &recordClose;
    firmwareUpgrade(test::serviceShell());
    api = saved;

    EXPECT_EQ(test::statuses("guitar_xbox_dongle:status"),
              (std::vector<std::string>{"UPDATING", "FAILED_DEVICE_DISCONNECTED"}));
    using Call = std::pair<std::string, std::size_t>;
    EXPECT_EQ(g_calls, (std::vector<Call>{{"create", 0}, {"set", 0}, {"clear", 2}, {"close", 2}}));
}

}  // namespace
}  // namespace tervane::firmware
