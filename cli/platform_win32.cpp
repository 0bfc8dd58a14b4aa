#include <windows.h>

#include <io.h>

#include <cstdlib>

#include "platform.h"
#include "usb_flags.h"

namespace tervane::flash::platform {

bool isTerminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

void setEnvironment(const char* name, const std::string& value) {
    _putenv_s(name, value.c_str());
}

void* createDeviceWindow() {
    static const wchar_t kClass[] = L"TervaneFlashDeviceNotices";
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kClass;
    RegisterClassW(&windowClass);
    // A top-level window that is never shown: device notices are sent to the
    // windows of the thread that created the first manager, and the library
    // sees them through its hook there. Without one, only simulated devices
    // are found.
    return CreateWindowExW(0, kClass, L"tervane-flash", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                           windowClass.hInstance, nullptr);
}

void pumpMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

bool hasUsbFlags() {
    return true;
}

void resetUsbFlags() {
    registry::resetUsbFlags();
}

}  // namespace tervane::flash::platform
