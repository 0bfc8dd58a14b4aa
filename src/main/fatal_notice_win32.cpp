// The fatal message in a native message box.
#include <windows.h>

#include <string>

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

}  // namespace

void showFatalMessage(std::string_view message) {
    // Without an owner, so it may come from any thread; task-modal, so the
    // window cannot be used meanwhile.
    const std::wstring text =
        L"Tervane Updater cannot continue and will close.\n\n" + wide(message);
    MessageBoxW(nullptr, text.c_str(), wide(kFatalMessageTitle).c_str(),
                MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND);
}

}  // namespace tervane::window
