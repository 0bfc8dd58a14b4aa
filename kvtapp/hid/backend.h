// The seam between the hid_ layer and an operating system.
//
// The hid_ exports (hid.cpp) carry all hidapi-shaped logic: enumeration
// filters, selection modes, the pending overlapped read, report-id stripping,
// the flash-id request, the device class tag. They reach devices only
// through this interface. One implementation per platform, chosen once per
// process at hid_init:
//   backend_win32.cpp    SetupDi, hid.dll loaded by name, CreateFileA, overlapped I/O
//   backend_virtual.cpp  the in-process bus of simulated devices (virtual_bus.h)
//   backend_linux.cpp    sysfs + /dev/hidraw (or nothing yet)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvtapp::hid {

// An open device as the OS knows it (a Win32 HANDLE, or a virtual handle).
// Null means "no handle".
using OsHandle = void*;

// Milliseconds value meaning "wait without limit" (INFINITE on Windows).
constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

struct Attributes {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t versionNumber = 0;
};

struct Caps {
    std::uint16_t usage = 0;
    std::uint16_t usagePage = 0;
    std::uint16_t inputReportLength = 0;
    std::uint16_t outputReportLength = 0;
    std::uint16_t featureReportLength = 0;
};

enum class IoStart { kCompleted, kPending, kFailed };

// One overlapped read in flight on a handle. Owned by the hid_device record;
// created by the backend for that handle. Its completion signal is an
// auto-reset event, initially not signalled.
class AsyncRead {
public:
    virtual ~AsyncRead() = default;
    // Starts reading up to `length` bytes into `buffer` (which must stay valid
    // until the read is collected or cancelled).
    virtual IoStart start(void* buffer, std::size_t length) = 0;
    // Waits for the completion signal; true when it was signalled in time.
    virtual bool wait(std::uint32_t milliseconds) = 0;
    // Collects the finished read, waiting for it if need be. False on error
    // (the backend's last error is then set).
    virtual bool collect(std::size_t* bytesRead) = 0;
    // Resets the completion signal (before a new read).
    virtual void resetSignal() = 0;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Loads what the backend needs (hid.dll and its fifteen functions on
    // Windows). False when something is missing; the backend is then unloaded.
    virtual bool load() = 0;
    virtual void unload() = 0;

    // Device interface paths of the HID class whose setup class is
    // "HIDClass" and that have a driver, in the system's order.
    virtual std::vector<std::string> listInterfaces() = 0;

    // Opens a path. `access` false opens with no access rights (enough for
    // attributes and strings during enumeration). Null on failure with the
    // last error set.
    virtual OsHandle open(const std::string& path, bool access, bool overlapped) = 0;
    virtual void close(OsHandle handle) = 0;
    // Cancels this thread's pending I/O on the handle.
    virtual void cancelIo(OsHandle handle) = 0;

    virtual bool getAttributes(OsHandle handle, Attributes* out) = 0;
    // Preparsed data + HidP_GetCaps; false unless the capability read succeeds.
    virtual bool getCaps(OsHandle handle, Caps* out) = 0;
    // False when the preparsed data cannot be read at all (distinct from a
    // failing capability read: see hid_getVidAndPid).
    virtual bool hasPreparsedData(OsHandle handle) = 0;
    // Report id of the first output value capability; false when there is none.
    virtual bool getOutputValueCapReportId(OsHandle handle, std::uint8_t* reportId) = 0;

    // Strings as UTF-16 code units on Windows (wchar_t); `bytes` is the buffer
    // size in bytes as handed to the system.
    virtual bool getSerialNumberString(OsHandle h, wchar_t* buf, unsigned long bytes) = 0;
    virtual bool getManufacturerString(OsHandle h, wchar_t* buf, unsigned long bytes) = 0;
    virtual bool getProductString(OsHandle h, wchar_t* buf, unsigned long bytes) = 0;
    virtual bool getIndexedString(OsHandle h, int index, void* buf, unsigned long bytes) = 0;

    virtual bool setNumInputBuffers(OsHandle handle, unsigned long count) = 0;
    virtual bool setOutputReport(OsHandle handle, const void* data, unsigned long length) = 0;
    virtual bool getInputReport(OsHandle handle, void* data, unsigned long length) = 0;
    virtual bool setFeature(OsHandle handle, const void* data, unsigned long length) = 0;
    virtual bool getFeature(OsHandle handle, void* data, unsigned long length) = 0;
    virtual bool flushQueue(OsHandle handle) = 0;

    // Synchronous ReadFile / WriteFile (handle opened without overlapped
    // mode). `timeoutMs` bounds the wait for a report or for the write to be
    // taken; kWaitForever blocks as the plain system call does. On time-out
    // the call fails with the last error set to a time-out code.
    virtual bool readFile(OsHandle handle, void* buffer, unsigned long length,
                          unsigned long* bytesRead, std::uint32_t timeoutMs = kWaitForever) = 0;
    virtual bool writeFile(OsHandle handle, const void* buffer, unsigned long length,
                           unsigned long* bytesWritten, std::uint32_t timeoutMs = kWaitForever) = 0;
    // Starts an overlapped write with no event. The record that tracks it is
    // kept by the backend until the write completes (or the handle closes).
    virtual IoStart startWrite(OsHandle handle, const void* buffer, unsigned long length,
                               unsigned long* bytesWritten) = 0;

    virtual std::unique_ptr<AsyncRead> createAsyncRead(OsHandle handle) = 0;

    // The calling thread's last error as the system formats it (language
    // neutral), cut at the first carriage return, allocated with the
    // backend's allocator; free with freeErrorText. Null when none can be made.
    virtual wchar_t* formatLastError() = 0;
    virtual void freeErrorText(wchar_t* text) = 0;
    // The calling thread's last error code, as Windows numbers them
    // (GetLastError on Windows; e.g. 1167 ERROR_DEVICE_NOT_CONNECTED,
    // 1460 ERROR_TIMEOUT after a bounded readFile/writeFile ran out of time).
    virtual std::uint32_t lastError() = 0;

    // hid_init_hotplug: registers the calling thread's active window for HID
    // interface arrival/removal notices (Windows); nothing elsewhere and on
    // the virtual bus, whose notices reach VirtualBus::setHotplugListener.
    virtual void initHotplug() = 0;
};

// Windows error codes the backends set (the values of winerror.h).
namespace win_error {
constexpr std::uint32_t kInvalidFunction = 1;        // ERROR_INVALID_FUNCTION
constexpr std::uint32_t kFileNotFound = 2;           // ERROR_FILE_NOT_FOUND
constexpr std::uint32_t kAccessDenied = 5;           // ERROR_ACCESS_DENIED
constexpr std::uint32_t kInvalidHandle = 6;          // ERROR_INVALID_HANDLE
constexpr std::uint32_t kGenFailure = 31;            // ERROR_GEN_FAILURE
constexpr std::uint32_t kInvalidParameter = 87;      // ERROR_INVALID_PARAMETER
constexpr std::uint32_t kOperationAborted = 995;     // ERROR_OPERATION_ABORTED
constexpr std::uint32_t kIoPending = 997;            // ERROR_IO_PENDING
constexpr std::uint32_t kDeviceNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED
constexpr std::uint32_t kTimeout = 1460;             // ERROR_TIMEOUT
constexpr std::uint32_t kInvalidUserBuffer = 1784;   // ERROR_INVALID_USER_BUFFER
}  // namespace win_error

// Device-interface arrival and removal notices, for the hot-plug watcher.
// `name` is the interface path as the notice carries it.
using HotplugListener = std::function<void(const std::string& name, bool arrived)>;

// The process's backend: chosen at the first call (virtual bus when the
// environment variable KVTAPP_SIMULATE is set, else the OS backend) and kept.
Backend& backend();
bool usingVirtualBus();

// For tests linked with the library's objects: choose the virtual bus before
// the first hid_init. Has no effect once the backend is chosen.
void selectVirtualBusForTests();

}  // namespace kvtapp::hid
