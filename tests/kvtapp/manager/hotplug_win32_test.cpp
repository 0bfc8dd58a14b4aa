// The Windows notice source: managers made on a thread that owns a window,
// the hook thread watching that thread's window messages, and device-change
// notices sent to the window reaching the managers.
#include <windows.h>

#include <dbt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hid/device_notices.h"
#include "hid/virtual_bus.h"
#include "manager/hotplug.h"
#include "sim.h"
#include "wait.h"

using namespace mgrtest;

namespace {

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND makeWindow() {
    WNDCLASSW cls{};
    cls.lpfnWndProc = windowProcedure;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"TervaneHotplugTest";
    RegisterClassW(&cls);
    return CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           cls.hInstance, nullptr);
}

// Sends a device-interface notice to the window, as the system does.
void sendNotice(HWND window, WPARAM event, const std::string& name) {
    std::vector<std::uint8_t> buffer(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) +
                                     2 * (name.size() + 1));
    auto* notice = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(buffer.data());
    notice->dbcc_size = DWORD(buffer.size());
    notice->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    for (std::size_t i = 0; i <= name.size(); ++i)
        notice->dbcc_name[i] = i < name.size() ? wchar_t(name[i]) : L'\0';
    SendMessageW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(notice));
}

std::string upper(std::string s) {
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Runs first in the process: it creates the first manager.
TEST(WindowHook, NoticesSentToTheWindowReachTheManagers) {
    useShortTimings();
    LogRecorder::instance();
    HWND window = makeWindow();
    ASSERT_NE(window, nullptr);
    HidManagerConfig updaterStyle{};
    ASSERT_NE(NewHidManager(window, &Recorder::callback, &updaterStyle), nullptr);
    ASSERT_TRUE(tervane::test::waitFor([] { return kvtapp::manager::platform::noticesRunning(); }));
    // A window thread pumps its messages. Wine learns of hooks that another
    // thread installed on this one only when it fetches a message.
    MSG msg;
    PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
    GetMessageW(&msg, nullptr, 0, 0);
    // From here on only the window hears of devices.
    kvtapp::hid::virtualBus().setHotplugListener(nullptr);

    const std::uint16_t vid = uniqueVendorId();
    auto* m = newManager(chipsConfig({{vid, 1, 0x0376}}));
    ASSERT_TRUE(tervane::test::waitFor([&] { return m->initialOpenDone(); }));
    devsim::ChipConfig chip = devsim::chipConfigFor(vid, 1, 0x0376);
    chip.valueWord1 = 0x0102;
    const PluggedChip plugged = plugChip(chip);

    sendNotice(window, DBT_DEVICEARRIVAL, upper(plugged.path));
    EXPECT_TRUE(LogRecorder::instance().waitForLine("WM_DEVICECHANGE DeviceIn() " + plugged.path));
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_CONNECTED));
    const Event e = Recorder::instance().events(m).front();
    ASSERT_EQ(e.length, 2);
    EXPECT_EQ(e.data[0] | e.data[1] << 8, 0x0102);

    sendNotice(window, DBT_DEVICEREMOVECOMPLETE, upper(plugged.path));
    EXPECT_TRUE(LogRecorder::instance().waitForLine("WM_DEVICECHANGE DeviceOut() " + plugged.path));
    ASSERT_TRUE(Recorder::instance().waitFor(m, HID_EVENT_DISCONNECTED));
    unplugEverything();
}

TEST(WindowHook, OtherMessagesAndNoDevicesAreHarmless) {
    HWND window = makeWindow();
    ASSERT_NE(window, nullptr);
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"x"));
    HidManagerConfig controller{};
    controller.vendorId = uniqueVendorId();
    controller.productId = 1;
    auto* m = newManager(controller);  // registers the active window too
    ASSERT_TRUE(tervane::test::waitFor([&] { return m->initialOpenDone(); }));
    EXPECT_EQ(m->getHidDevice(), nullptr);
    EXPECT_TRUE(kvtapp::manager::platform::noticesRunning());
}

TEST(WindowHook, EachWindowIsRegisteredOnceInTheWideForm) {
    HWND window = makeWindow();
    ASSERT_NE(window, nullptr);
    // hid_init_hotplug registers the thread's active window; here the
    // window is registered directly, as NewHidManager does with its own.
    EXPECT_TRUE(kvtapp::hid::registerDeviceNotices(window));
    EXPECT_FALSE(kvtapp::hid::registerDeviceNotices(window));
    EXPECT_FALSE(kvtapp::hid::registerDeviceNotices(nullptr));
}

}  // namespace
