// Windows notices: device-change messages sent to the windows of the thread
// that created the first manager, seen through a window-procedure hook.
#include <windows.h>

#include <dbt.h>

#include <atomic>
#include <string>
#include <thread>

#include "manager/hotplug.h"

namespace kvtapp::manager::platform {
namespace {

// The HID device interface class, {4D1E55B2-F16F-11CF-88CB-001111000030}
// (the value HidD_GetHidGuid returns).
constexpr GUID kHidInterfaceClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

std::atomic<bool> g_hookInstalled{false};

void registerWindow(HWND window) {
    if (window == nullptr)
        return;
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;  // 32 bytes
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kHidInterfaceClass;
    // The registration lives as long as the window; a failure (no window)
    // only means no notices for it.
    RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

// The notice's interface name in the ANSI code page, terminating zero
// included.
std::string noticeName(const DEV_BROADCAST_DEVICEINTERFACE_W* notice) {
    const int size =
        WideCharToMultiByte(CP_ACP, 0, notice->dbcc_name, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string name(std::size_t(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, notice->dbcc_name, -1, name.data(), size, nullptr, nullptr);
    return name;
}

LRESULT CALLBACK hookProcedure(int code, WPARAM wParam, LPARAM lParam) {
    const auto* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code >= 0 && call != nullptr && call->message == WM_DEVICECHANGE && call->lParam != 0) {
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(call->lParam);
        if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            const auto* notice = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
            try {
                if (call->wParam == DBT_DEVICEARRIVAL)
                    onDeviceArrival(noticeName(notice));
                if (call->wParam == DBT_DEVICEREMOVECOMPLETE)
                    onDeviceRemoval(noticeName(notice));
            } catch (...) {
                // Nothing may unwind through the window procedure.
            }
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void hookThread(DWORD hookedThread) {
    HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, hookProcedure, nullptr, hookedThread);
    g_hookInstalled = hook != nullptr;
    MSG msg;
    // Nothing posts WM_QUIT here: the loop runs as long as the process.
    while (GetMessageW(&msg, nullptr, 0, 0) != 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (hook != nullptr)
        UnhookWindowsHookEx(hook);
}

}  // namespace

void startNotices(void* notifyWindow) {
    registerWindow(static_cast<HWND>(notifyWindow));
    std::thread(hookThread, GetCurrentThreadId()).detach();
}

bool noticesRunning() {
    return g_hookInstalled.load();
}

}  // namespace kvtapp::manager::platform
