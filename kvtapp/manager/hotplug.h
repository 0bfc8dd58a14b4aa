// The hot-plug watcher: device-interface arrivals and removals, from whatever
// source (the Windows window hook, the virtual bus), turned into calls on
// every manager.
#pragma once

#include <string>

namespace KVTAppDLL {
class HidManagerClass;
}

namespace kvtapp::manager {

// Watcher steps of a manager's construction, on the creating thread: the
// first manager registers notifyWindow, initialises the HID layer and starts
// the notice sources; every manager with real ids registers the thread's
// active window.
void startHotplugForManager(void* notifyWindow, KVTAppDLL::HidManagerClass& manager);

// A notice from a source. `name` is the interface name as the source made it
// (from Windows: converted to the ANSI code page with its terminating zero);
// the watcher lower-cases it.
void onDeviceArrival(std::string name);
void onDeviceRemoval(std::string name);

// Lower-cased character by character in the C locale.
std::string makeNoticeName(std::string name);

// The first n - 2 characters of both, n the shorter length, are equal.
bool isSameDevicePath(const std::string& a, const std::string& b);

namespace platform {
// Starts the OS's notice source (the hook thread on Windows) for the thread
// creating the first manager, after registering notifyWindow when not null.
void startNotices(void* notifyWindow);
// True once the OS's notice source runs (always false where there is none).
bool noticesRunning();
}  // namespace platform

}  // namespace kvtapp::manager
