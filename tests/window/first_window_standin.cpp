// Plays the first tervane-updater window for the Wine test of a second copy:
// holds the device lock as "tervane-updater" and shows a minimized window of
// the program's class, then reports on standard output what a second copy
// does to it. With "handover FILE" it marks the lock as handed over and ends
// once FILE exists, without releasing the lock, as the copy that starts the
// elevated one for the USB flags reset does.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "device_lock.h"
#include "one_window.h"

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_SIZE && w == SIZE_RESTORED) {
        say("restored");
        // Its part is played: it ends a moment later (an activation may
        // still come), letting go of the lock.
        SetTimer(window, 2, 1000, nullptr);
    }
    if (message == WM_ACTIVATE && LOWORD(w) != WA_INACTIVE)
        say("activated");
    if (message == WM_TIMER)
        PostQuitMessage(0);
    return DefWindowProcW(window, message, w, l);
}

}  // namespace

int main(int argc, char** argv) {
    const bool handOver = argc > 2 && std::strcmp(argv[1], "handover") == 0;
    tervane::device_lock::DeviceLock lock("tervane-updater");
    if (!lock.held()) {
        say("the lock is taken");
        return 2;
    }
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = tervane::window::kMainWindowClass;
    RegisterClassExW(&windowClass);
    const HWND window = CreateWindowExW(0, tervane::window::kMainWindowClass, L"tervane-updater",
                                        WS_OVERLAPPEDWINDOW, 10, 10, 300, 200, nullptr, nullptr,
                                        windowClass.hInstance, nullptr);
    ShowWindow(window, SW_SHOWMINIMIZED);
    if (handOver) {
        tervane::device_lock::markHandOver(true);
        say("ready");
        while (GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES)
            Sleep(20);
        say("ending");
        ExitProcess(0);  // the mutex is abandoned, as at the real copy's end
    }
    say("ready");
    SetTimer(window, 1, 300000, nullptr);  // the test's bound
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
