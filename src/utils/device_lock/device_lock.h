// One Tervane program at a time on real devices: a second updater's commands
// interleaved with a running update on the same chip leave the controller in
// update mode at best. The window holds the lock for its whole life and
// tervane-flash for "list" and "flash"; simulated devices need none, so tests
// run side by side. The system releases the lock of a process that dies
// (flock on Linux, a named mutex on Windows). One implementation per platform
// (device_lock_posix.cpp, device_lock_win32.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tervane::device_lock {

// Who holds the lock, as far as it can be read (program empty: unknown).
struct Holder {
    std::string program;
    long pid = 0;
    bool handingOver = false;  // it is starting the copy that takes over from it
};

class DeviceLock {
public:
    // Tries once, as `program`. Where no lock can be made at all (no folder
    // to write it in), the process goes on as if it held it: one debug line
    // under "ui::device_lock".
    explicit DeviceLock(std::string_view program);
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    bool held() const;
    // The other holder, read when the lock was refused.
    const Holder& holder() const;
    // Waits up to `bound` for the holder to let go; true once held.
    bool waitFor(std::chrono::milliseconds bound);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether this process needs the lock: for real devices only. A test that
// names the lock's folder in TERVANE_LOCK_DIR gets it for simulated devices
// too, away from the machine's own.
bool wanted(bool simulatedDevices);

// "Another Tervane updater is running (tervane-updater, pid 1234): close it
// first."
std::string anotherUpdaterMessage(const Holder& holder);

// Marks the lock this process holds (if any) as being handed to a copy it
// starts (the elevated copy for the USB flags reset), which then waits for
// it instead of bringing this one forward. Cleared with false when the copy
// did not start.
void markHandOver(bool handingOver);

}  // namespace tervane::device_lock
