#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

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

void (*g_interruptHandler)(int, bool) = nullptr;

// The system calls this on a thread of its own. After a close, logoff or
// shutdown event it ends the process once the handler returns (or after a
// few seconds), so those stop at once; the handler ends the process itself.
BOOL WINAPI onConsoleControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            g_interruptHandler(130, false);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            g_interruptHandler(129, true);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void watchInterrupts(void (*handler)(int exitCode, bool urgent)) {
    g_interruptHandler = handler;
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void setEnvironment(const char* name, const std::string& value) {
    _putenv_s(name, value.c_str());
}

void ignoreBrokenPipes() {}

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

// How many of the reset's keys are there now.
int usbFlagsKeysPresent() {
    int present = 0;
    for (const std::wstring_view key : registry::kUsbFlagsKeys) {
        const std::wstring path =
            std::wstring(registry::kUsbFlagsParentKey) + L"\\" + std::wstring(key);
        HKEY opened = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &opened) ==
            ERROR_SUCCESS) {
            RegCloseKey(opened);
            ++present;
        }
    }
    return present;
}

UsbFlagsOutcome resetElevated() {
    constexpr int kKeys = static_cast<int>(std::size(registry::kUsbFlagsKeys));
    // The reset logs a failure for each key that is not there; with none
    // there, there is nothing to do and nothing to say but that.
    const int before = usbFlagsKeysPresent();
    if (before == 0)
        return {0, "There were no USB flags to reset."};
    registry::resetUsbFlags();
    const int after = usbFlagsKeysPresent();
    if (after == 0)
        return {0, "USB flags reset (" + std::to_string(before) + " of " + std::to_string(kKeys) +
                       " keys deleted)."};
    return {1, "USB flags not reset: " + std::to_string(after) + " of " + std::to_string(kKeys) +
                   " keys are still there."};
}

// The user answers the prompt, then the copy deletes three keys.
constexpr DWORD kElevatedCopyLimitMs = 5 * 60 * 1000;

std::string readReport(const std::string& path) {
    std::string line;
    if (std::FILE* report = std::fopen(path.c_str(), "r")) {
        char text[512];
        if (std::fgets(text, sizeof text, report))
            line = text;
        std::fclose(report);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

}  // namespace

UsbFlagsOutcome resetUsbFlags() {
    if (elevated())
        return resetElevated();
    // The reset's own relaunch starts the program without arguments, which
    // for this program would only print its usage: start "prepare" instead,
    // with a file for its line (its console closes with it), and wait for it
    // so the caller gets its outcome.
    wchar_t path[1024];
    const DWORD length = GetModuleFileNameW(nullptr, path, 1024);
    if (length == 0 || length == 1024)
        return {1, "USB flags not reset: the program's own path could not be read."};
    char folder[MAX_PATH + 1];
    const DWORD folderLength = GetTempPathA(sizeof folder, folder);
    if (folderLength == 0 || folderLength > MAX_PATH)
        return {1, "USB flags not reset: no temporary folder for the elevated copy's report."};
    const std::string report = std::string(folder) + "tervane-flash-prepare-" +
                               std::to_string(GetCurrentProcessId()) + ".txt";
    std::remove(report.c_str());
    const std::string arguments = "prepare --report \"" + report + "\"";
    std::wstring wideArguments(arguments.size(), L'\0');
    wideArguments.resize(
        MultiByteToWideChar(CP_ACP, 0, arguments.data(), static_cast<int>(arguments.size()),
                            wideArguments.data(), static_cast<int>(wideArguments.size())));
    SHELLEXECUTEINFOW request{};
    request.cbSize = sizeof request;
    request.fMask = SEE_MASK_NOCLOSEPROCESS;
    request.lpVerb = L"runas";
    request.lpFile = path;
    request.lpParameters = wideArguments.c_str();
    request.nShow = SW_SHOWMINNOACTIVE;
    if (!ShellExecuteExW(&request) || request.hProcess == nullptr) {
        return {1, "USB flags not reset: the elevated copy was not started (error " +
                       std::to_string(GetLastError()) + ")."};
    }
    std::printf("Resetting the USB flags in an elevated copy...\n");
    std::fflush(stdout);
    DWORD code = 1;
    if (WaitForSingleObject(request.hProcess, kElevatedCopyLimitMs) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(request.hProcess, &code))
        code = 1;
    CloseHandle(request.hProcess);
    std::string line = readReport(report);
    std::remove(report.c_str());
    if (line.empty()) {
        line = code == 0 ? "USB flags reset in the elevated copy."
                         : "USB flags not reset: the elevated copy ended with exit code " +
                               std::to_string(code) + ".";
    }
    return {static_cast<int>(code), line};
}

struct WakeSignal::State {
    HANDLE event = nullptr;  // auto-reset: a wait takes the signal
};

WakeSignal::WakeSignal() : state_(std::make_unique<State>()) {
    state_->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

WakeSignal::~WakeSignal() {
    if (state_->event != nullptr)
        CloseHandle(state_->event);
}

void WakeSignal::set() {
    if (state_->event != nullptr)
        SetEvent(state_->event);
}

void WakeSignal::wait(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return;
    // Whole milliseconds, rounded up so that the deadline has passed on a
    // timeout; a far deadline waits in steps the API takes.
    constexpr std::int64_t kLongestMs = 0x7FFFFFFE;
    const std::int64_t ms = std::min<std::int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(left).count(), kLongestMs);
    // Without an event (creation failed), set() cannot wake the thread: the
    // wait is cut to short steps instead.
    const bool haveEvent = state_->event != nullptr;
    MsgWaitForMultipleObjectsEx(haveEvent ? 1 : 0, haveEvent ? &state_->event : nullptr,
                                DWORD(haveEvent ? ms : std::min<std::int64_t>(ms, 20)), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
}

}  // namespace tervane::flash::platform
