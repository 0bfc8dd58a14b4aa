#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "device_lock.h"
#include "usb_flags.h"

namespace tervane::registry {
namespace {

std::string toUtf8(const std::wstring& text) {
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

BOOL CALLBACK firstVisible(HWND window, LPARAM found) {
    if (!IsWindowVisible(window) || GetWindow(window, GW_OWNER))
        return TRUE;
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
}

// The visible top-level window of the calling thread, if any.
HWND ownWindow() {
    HWND found = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), firstVisible, reinterpret_cast<LPARAM>(&found));
    return found;
}

class Win32System final : public UsbFlagsSystem {
public:
    Elevation elevation() override { return processElevation(); }

    long openUsbFlagsKey() override {
        return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUsbFlagsParentKey, 0, KEY_WRITE, &key_);
    }

    long deleteTree(std::wstring_view name) override {
        const std::wstring subkey(name);
        return RegDeleteTreeW(key_, subkey.c_str());
    }

    void closeUsbFlagsKey() override {
        RegCloseKey(key_);
        key_ = nullptr;
    }

    std::string errorText(long code) override {
        wchar_t* buffer = nullptr;
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        std::wstring text = length ? std::wstring(buffer, length) : L"Unknown error";
        if (buffer)
            LocalFree(buffer);
        while (!text.empty() &&
               (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
            text.pop_back();
        return toUtf8(text);
    }

    std::wstring executablePath() override {
        wchar_t buffer[1024];
        const DWORD length = GetModuleFileNameW(nullptr, buffer, 1024);
        return std::wstring(buffer, length);
    }

    std::intptr_t shellExecuteRunas(const std::wstring& path) override {
        // The elevated copy takes the device lock over from this one, which
        // ends as soon as the copy has started, instead of bringing it forward.
        device_lock::markHandOver(true);
        // No parameters: the elevated copy starts exactly as the user's did.
        // The prompt is owned by the window this thread shows (the page's
        // commands run on the window's thread), so it opens over it.
        SHELLEXECUTEINFOW run{};
        run.cbSize = sizeof run;
        run.fMask = SEE_MASK_NOASYNC;
        run.hwnd = ownWindow();
        run.lpVerb = L"runas";
        run.lpFile = path.c_str();
        run.nShow = SW_SHOW;
        const bool ok = ShellExecuteExW(&run);
        const auto answer = reinterpret_cast<std::intptr_t>(run.hInstApp);
        const std::intptr_t started = ok ? std::max<std::intptr_t>(answer, 33) : answer;
        if (started <= 32)
            device_lock::markHandOver(false);
        return started;
    }

    void exitProcess(int code) override { ExitProcess(static_cast<UINT>(code)); }

private:
    HKEY key_ = nullptr;
};

}  // namespace

Elevation processElevation() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return Elevation::tokenOpenFailed;
    TOKEN_ELEVATION elevation{};
    DWORD size = sizeof elevation;
    const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    if (!ok)
        return Elevation::tokenQueryFailed;
    return elevation.TokenIsElevated != 0 ? Elevation::elevated : Elevation::notElevated;
}

void resetUsbFlags() {
    // Once per program start (the page asks each time its home screen shows).
    static ElevationPrompt prompt;
    Win32System system;
    resetUsbFlags(system, prompt);
}

}  // namespace tervane::registry
