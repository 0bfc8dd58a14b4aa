// The hot-plug watcher: device-interface arrivals and removals, from whatever
// source (the Windows window hook, the virtual bus), turned into calls on
// every manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace KVTAppDLL {
class HidManagerClass;
}

namespace kvtapp::manager {

// Watcher steps of a manager's construction, on the creating thread with the
// manager list locked: until one succeeds, a manager initialises the HID
// layer, starts the watcher thread and the notice sources (registering
// notifyWindow); every manager with real ids registers the thread's active
// window. Throws std::system_error when a thread cannot be started; the next
// manager then tries again.
void startHotplugForManager(void* notifyWindow, KVTAppDLL::HidManagerClass& manager);

// A notice from a source. `name` is the interface name as the source made it
// (from Windows: converted to the ANSI code page with its terminating zero);
// the watcher lower-cases it. Only queues: the watcher thread handles the
// notices one at a time, in the order they were queued.
void onDeviceArrival(std::string name);
void onDeviceRemoval(std::string name);
// Has the watcher thread probe, once an update run has ended, every manager
// without an update-mode device except `skipped`: arrivals during the run were
// not probed.
void probeAfterRun(const KVTAppDLL::HidManagerClass* skipped);
// Arrival notices queued so far, from any source. A search that finds
// nothing on the bus waits for the next one rather than looking again and
// again: waitForArrival returns once more than `seen` have been queued, or at
// `until`. arrivalsNoticed() is true once a source reports arrivals (the
// virtual bus, the udev monitor, the window hook); without one, a search
// has to look.
std::uint64_t arrivalsQueued();
void waitForArrival(std::uint64_t seen, std::chrono::steady_clock::time_point until);
bool arrivalsNoticed();
// Notices queued or being handled (for tests).
std::size_t noticesPending();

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
