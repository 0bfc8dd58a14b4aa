// The fatal message in a native message box.
#include <windows.h>

#include <string>
#include <string_view>

#include "log_file.h"
#include "one_window.h"
#include "window_shell.h"

namespace tervane::window {
namespace {

std::wstring wide(std::string_view text) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

BOOL CALLBACK findMainWindow(HWND window, LPARAM found) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t className[64] = {};
    if (process != GetCurrentProcessId() || !GetClassNameW(window, className, 64) ||
        std::wstring_view(className) != kMainWindowClass)
        return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

}  // namespace

void showFatalMessage(std::string_view message) {
    // Owned by the main window, which it disables whichever thread shows it
    // (task-modal alone disables only the windows of the calling thread).
    // Without a window, task-modal.
    // The program ends after the box: a copy started meanwhile may have the
    // devices.
    releaseTheDevices();
    HWND owner = nullptr;
    EnumWindows(findMainWindow, reinterpret_cast<LPARAM>(&owner));
    std::wstring text = L"Tervane Updater cannot continue and will close.\n\n" + wide(message);
    if (const std::string note = logFileNote(); !note.empty())
        text += L"\n\n" + wide(note);
    MessageBoxW(owner, text.c_str(), wide(kFatalMessageTitle).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | (owner ? MB_APPLMODAL : MB_TASKMODAL));
}

}  // namespace tervane::window
