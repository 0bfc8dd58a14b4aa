// Windows notices: device-change messages sent to the windows of the thread
// that created the first manager, seen through a window-procedure hook.
#include <windows.h>

#include <dbt.h>

#include <atomic>
#include <string>
#include <thread>

#include "hid/device_notices.h"
#include "manager/hotplug.h"
#include "module/module.h"

namespace kvtapp::manager::platform {
namespace {

std::atomic<bool> g_hookInstalled{false};

// The notice's interface name in the ANSI code page, terminating zero
// included. Every registration of the library asks for the wide form
// (hid/device_notices.h), so every notice is read as one.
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
    // A failure (no window) only means no notices for it.
    hid::registerDeviceNotices(notifyWindow);
    const DWORD hooked = GetCurrentThreadId();
    startDetachedThread([hooked] { hookThread(hooked); });
}

bool noticesRunning() {
    return g_hookInstalled.load();
}

}  // namespace kvtapp::manager::platform
