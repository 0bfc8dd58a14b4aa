// One window on real devices (device_lock.h): before its window is made, the
// program either takes the device lock for its whole life or hands over to
// the window already open. One implementation per platform
// (one_window_gtk.cpp, one_window_win32.cpp).
#pragma once

namespace tervane::device_lock {
class DeviceLock;
}

namespace tervane::window {

// Class name of the program's Win32 window: a second copy of the program finds
// the first by it, and the fatal message its owner.
inline constexpr wchar_t kMainWindowClass[] = L"TervaneUpdaterWindow";

// Exit code when another Tervane program (tervane-flash, or a window out of
// reach) holds the devices, the code tervane-flash ends with then.
inline constexpr int kExitLocked = 5;

// Returns once this process holds the device lock, or needs none (simulated
// devices). A window already open is brought forward and this process ends
// with exit code 0; while another Tervane program holds the lock, a dialog
// says which and the process ends with kExitLocked.
void becomeTheOnlyWindow();

// The device lock, taken at the first call (device_lock.h).
device_lock::DeviceLock& holdTheDevices();

// Lets go of the device lock for good: the program is ending, and a copy
// started while its last message box is open must start, not be told that
// another updater runs. Call only when no update runs.
void releaseTheDevices();

}  // namespace tervane::window
