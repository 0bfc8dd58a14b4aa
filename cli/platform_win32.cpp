#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include <cstdlib>

#include "platform.h"
#include "usb_flags.h"

namespace tervane::flash::platform {

bool isTerminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

int terminalColumns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (GetConsoleScreenBufferInfo(console, &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
    if (const char* columns = std::getenv("COLUMNS")) {
        const int value = std::atoi(columns);
        if (value > 0)
            return value;
    }
    return 80;
}

namespace {

void (*g_interruptHandler)() = nullptr;

// The system calls this on a thread of its own.
BOOL WINAPI onConsoleControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    g_interruptHandler();
    return TRUE;
}

}  // namespace

void watchInterrupts(void (*handler)()) {
    g_interruptHandler = handler;
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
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

namespace {

bool elevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = sizeof elevation;
    const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    return ok && elevation.TokenIsElevated != 0;
}

// The user answers the prompt, then the copy deletes three keys.
constexpr DWORD kElevatedCopyLimitMs = 5 * 60 * 1000;

}  // namespace

int resetUsbFlags() {
    if (elevated()) {
        registry::resetUsbFlags();
        return 0;
    }
    // The reset's own relaunch starts the program without arguments, which
    // for this program would only print its usage: start "prepare" instead,
    // and wait for it so the caller gets its outcome.
    wchar_t path[1024];
    const DWORD length = GetModuleFileNameW(nullptr, path, 1024);
    if (length == 0 || length == 1024) {
        std::fprintf(stderr, "Failed to get current executable path\n");
        return 1;
    }
    SHELLEXECUTEINFOW request{};
    request.cbSize = sizeof request;
    request.fMask = SEE_MASK_NOCLOSEPROCESS;
    request.lpVerb = L"runas";
    request.lpFile = path;
    request.lpParameters = L"prepare";
    request.nShow = SW_SHOW;
    if (!ShellExecuteExW(&request) || request.hProcess == nullptr) {
        std::fprintf(stderr, "The elevated copy was not started (error %lu).\n", GetLastError());
        return 1;
    }
    std::printf("Resetting the USB flags in an elevated copy...\n");
    std::fflush(stdout);
    DWORD code = 1;
    if (WaitForSingleObject(request.hProcess, kElevatedCopyLimitMs) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(request.hProcess, &code))
        code = 1;
    CloseHandle(request.hProcess);
    return static_cast<int>(code);
}

}  // namespace tervane::flash::platform
