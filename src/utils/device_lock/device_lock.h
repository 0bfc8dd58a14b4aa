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
    // Set when there is no holder but the lock itself cannot be used (a link,
    // a folder or another user's unreadable file in its place, a missing
    // folder): the sentence that says so, naming the lock.
    std::string problem;
};

class DeviceLock {
public:
    // Tries once, as `program`. Where the lock cannot be made or opened it is
    // not held, and holder().problem says why: anyone able to plant a file
    // in the shared lock folder could otherwise switch the lock off for
    // every updater.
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
// first.", or, for a lock that cannot be used, what is wrong with it.
std::string anotherUpdaterMessage(const Holder& holder);

// The sentence for a lock that cannot be used: "The device lock PATH cannot
// be used: WHY. ..."
std::string unusableLockMessage(const std::string& lock, const std::string& why);

// Marks the lock this process holds (if any) as being handed to a copy it
// starts (the elevated copy for the USB flags reset), which then waits for
// it instead of bringing this one forward. Cleared with false when the copy
// did not start.
void markHandOver(bool handingOver);

#ifdef _WIN32
// The name of the lock's mutex, without its namespace (Global\ or Local\),
// for tests that plant another object under it.
std::wstring lockObjectName();
#endif

}  // namespace tervane::device_lock
