// The Windows backend: SetupDi enumeration of the HID interface class,
// hid.dll loaded by name into typed function pointers (no driver kit
// headers: the few structures are declared here from their documented
// layouts), CreateFileA, overlapped I/O with an auto-reset event,
// FormatMessageW.
#include <windows.h>

#include <dbt.h>
#include <setupapi.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "hid/backends.h"
#include "hid/device_notices.h"
#include "module/module.h"

namespace kvtapp::hid {

namespace {

// ---- hid.dll declarations (documented layouts, WDK hidsdi.h / hidpi.h) ----

struct HiddAttributes {
    // Must hold the structure's size before the call; hid.dll uses it to check which layout the
    // caller has.
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};

// hid.dll fills the whole structure, so the fields not read here must still be present to keep the
// offsets right.
struct HidpCaps {
    USHORT Usage;
    USHORT UsagePage;
    USHORT InputReportByteLength;
    USHORT OutputReportByteLength;
    USHORT FeatureReportByteLength;
    USHORT Reserved[17];
    USHORT NumberLinkCollectionNodes;
    USHORT NumberInputButtonCaps;
    USHORT NumberInputValueCaps;
    USHORT NumberInputDataIndices;
    USHORT NumberOutputButtonCaps;
    USHORT NumberOutputValueCaps;
    USHORT NumberOutputDataIndices;
    USHORT NumberFeatureButtonCaps;
    USHORT NumberFeatureValueCaps;
    USHORT NumberFeatureDataIndices;
};
// 5 fields, 17 reserved and 10 counts make 32 values of 2 bytes, which is 64. A shorter structure
// would let hid.dll write past its end.
static_assert(sizeof(HidpCaps) == 64, "HIDP_CAPS layout");

// Only ReportID is read, but hid.dll writes an array of these, so the size matters as much as the
// offset of that field.
struct HidpValueCaps {
    USHORT UsagePage;
    UCHAR ReportID;
    BOOLEAN IsAlias;
    USHORT BitField;
    USHORT LinkCollection;
    USHORT LinkUsage;
    USHORT LinkUsagePage;
    BOOLEAN IsRange;
    BOOLEAN IsStringRange;
    BOOLEAN IsDesignatorRange;
    BOOLEAN IsAbsolute;
    BOOLEAN HasNull;
    UCHAR Reserved;
    USHORT BitSize;
    USHORT ReportCount;
    USHORT Reserved2[5];
    ULONG UnitsExp;
    ULONG Units;
    LONG LogicalMin, LogicalMax;
    LONG PhysicalMin, PhysicalMax;
    USHORT RangeOrNotRange[8];  // the Range / NotRange union
};
// The fields before UnitsExp take 32 bytes, the two unit values 8, the four limits 16 and the
// union 16: 72 with no padding. A wrong size would shift every element after the first and could
// overrun the vector.
static_assert(sizeof(HidpValueCaps) == 72, "HIDP_VALUE_CAPS layout");

using PreparsedData = void*;
// Success is not zero, so a status must be compared with this value and cannot be tested as true
// or false.
constexpr LONG kHidpStatusSuccess = 0x00110000;  // HIDP_STATUS_SUCCESS
constexpr int kHidpOutput = 1;                   // HidP_Output

using HidD_GetAttributes_ = BOOLEAN(WINAPI*)(HANDLE, HiddAttributes*);
using HidD_GetString_ = BOOLEAN(WINAPI*)(HANDLE, PVOID, ULONG);
using HidD_SetFeature_ = BOOLEAN(WINAPI*)(HANDLE, PVOID, ULONG);
using HidD_GetFeature_ = BOOLEAN(WINAPI*)(HANDLE, PVOID, ULONG);
using HidD_GetIndexedString_ = BOOLEAN(WINAPI*)(HANDLE, ULONG, PVOID, ULONG);
using HidD_GetPreparsedData_ = BOOLEAN(WINAPI*)(HANDLE, PreparsedData*);
using HidD_FreePreparsedData_ = BOOLEAN(WINAPI*)(PreparsedData);
using HidP_GetCaps_ = LONG(WINAPI*)(PreparsedData, HidpCaps*);
using HidD_SetNumInputBuffers_ = BOOLEAN(WINAPI*)(HANDLE, ULONG);
using HidD_SetOutputReport_ = BOOLEAN(WINAPI*)(HANDLE, PVOID, ULONG);
using HidD_GetInputReport_ = BOOLEAN(WINAPI*)(HANDLE, PVOID, ULONG);
using HidD_GetHidGuid_ = void(WINAPI*)(LPGUID);
using HidD_FlushQueue_ = BOOLEAN(WINAPI*)(HANDLE);
using HidP_GetValueCaps_ = LONG(WINAPI*)(int, HidpValueCaps*, PUSHORT, PreparsedData);

// {4D1E55B2-F16F-11CF-88CB-001111000030}
const GUID kHidInterfaceGuid = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Writes the output in either case, null when the name is not exported, so an optional function
// can be resolved without looking at the result and tested for null later.
template <class Fn>
bool resolve(HMODULE lib, const char* name, Fn* out) {
    FARPROC proc = GetProcAddress(lib, name);
    // Through void(*)(): the generic function pointer, so no cast warning.
    *out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
    return proc != nullptr;
}

// Callers use null for no handle, whereas Windows file functions use INVALID_HANDLE_VALUE. open()
// converts the other way.
HANDLE toWin(OsHandle h) {
    return h ? static_cast<HANDLE>(h) : INVALID_HANDLE_VALUE;
}

// Returns false so that a check can set the error and leave in one statement.
bool failWith(DWORD code) {
    SetLastError(code);
    return false;
}

// ---- bounded synchronous I/O ------------------------------------------------
//
// A synchronous ReadFile/WriteFile on a HID handle blocks until the device
// answers. To bound it, the calling thread registers with one process-wide
// watchdog thread, which calls CancelSynchronousIo on it once the time is
// up, and again every millisecond until the call has returned (the I/O may
// not have started at the first attempt).

class Watchdog {
public:
    // Created, with its thread, on the first call that has a time limit. The thread uses the
    // object until the process ends, which is why it must not be destroyed at exit.
    static Watchdog& instance() {
        static Watchdog* const w = new Watchdog();  // never destroyed
        return *w;
    }

    // One bounded call on the current thread.
    class Guard {
    public:
        // Registers the calling thread before the I/O starts, so the time is counted from here.
        // finish() must follow the I/O call directly: no destructor removes the entry, and until
        // it is removed the thread's synchronous I/O keeps being cancelled after the deadline.
        Guard(Watchdog& w, std::uint32_t ms) : w_(w), id_(w.add(ms)) {}
        // True when the watchdog had to cancel.
        bool finish() { return w_.remove(id_); }

    private:
        Watchdog& w_;
        std::uint64_t id_;
    };

private:
    struct Entry {
        // Null when the thread could not be opened. The entry still counts as fired at its
        // deadline, but there is nothing to cancel with.
        HANDLE thread;
        std::chrono::steady_clock::time_point deadline;
        // Set by the watchdog thread and read by remove(), both under the mutex. It stays set so
        // that the cancel is repeated on each pass.
        bool fired;
    };

    Watchdog() {
        startDetachedThread([this] { run(); });
    }

    // GetCurrentThread() would not do: its pseudo handle means whichever thread uses it, which in
    // run() is the watchdog. The real handle is opened once per thread and closed when that thread
    // exits.
    static HANDLE currentThreadHandle() {
        // CancelSynchronousIo needs a real handle with THREAD_TERMINATE.
        struct Holder {
            HANDLE h = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
            ~Holder() {
                if (h)
                    CloseHandle(h);
            }
        };
        thread_local Holder holder;
        return holder.h;
    }

    // Each call gets its own number, counted up from 1, so entries are told apart by call and not
    // by thread.
    std::uint64_t add(std::uint32_t ms) {
        std::lock_guard<std::mutex> lock(m_);
        const std::uint64_t id = ++next_;
        entries_[id] = {currentThreadHandle(),
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), false};
        // The new deadline may be earlier than the one the watchdog is sleeping towards, so it has
        // to wake and work out its sleep again.
        cv_.notify_one();
        return id;
    }

    // Cancels are issued under the same lock, so once this returns no further one can hit the
    // thread and disturb its next I/O. The result says whether a cancel was due while the call was
    // on.
    bool remove(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(m_);
        auto it = entries_.find(id);
        const bool fired = it != entries_.end() && it->second.fired;
        if (it != entries_.end())
            entries_.erase(it);
        return fired;
    }

    // Each pass cancels what is overdue and finds the earliest moment to look again. At time 100
    // ms, with deadlines of 90 and 150, the first entry is cancelled and asks for 101, the second
    // asks for 150, and the thread sleeps until 101.
    void run() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            // The latest time point stands for nothing to do and is still there after the loop
            // when no call is registered.
            auto wake = std::chrono::steady_clock::time_point::max();
            const auto now = std::chrono::steady_clock::now();
            for (auto& [id, e] : entries_) {
                if (e.fired || now >= e.deadline) {
                    e.fired = true;
                    if (e.thread)
                        CancelSynchronousIo(e.thread);  // under the lock: the call is still on
                    wake = std::min(wake, now + std::chrono::milliseconds(1));
                } else {
                    wake = std::min(wake, e.deadline);
                }
            }
            // With no entries the thread sleeps until add() notifies it. A spurious wake-up does
            // no harm, as the loop simply scans again.
            if (wake == std::chrono::steady_clock::time_point::max())
                cv_.wait(lock);
            else
                cv_.wait_until(lock, wake);
        }
    }

    // Guards the entries and the counter. The waits release it, so threads can register and leave
    // while the watchdog sleeps.
    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_ = 0;
};

// ---- overlapped read ----------------------------------------------------

class Win32AsyncRead final : public AsyncRead {
public:
    // The handle is borrowed and is not closed here. The event belongs to this object.
    explicit Win32AsyncRead(HANDLE handle) : handle_(handle) {
        // Clearing must come before the event is stored, or it would wipe the event out.
        std::memset(&ol_, 0, sizeof ol_);
        // Auto-reset, initially not signalled.
        ol_.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }

    ~Win32AsyncRead() override {
        // A read still in flight writes into the record and the buffer: wait
        // for it to end (after cancelling it) before they go.
        if (started_ && !HasOverlappedIoCompleted(&ol_)) {
            // This still uses the file handle, so the object has to be destroyed before the
            // backend closes that handle.
            CancelIoEx(handle_, &ol_);
            // Polls up to 1000 times with a sleep of at least 1 ms, so the wait lasts about a
            // second or more at the longest but does not block forever on a driver that never ends
            // the request.
            for (int i = 0; i < 1000 && !HasOverlappedIoCompleted(&ol_); ++i)
                Sleep(1);
        }
        if (ol_.hEvent)
            CloseHandle(ol_.hEvent);
    }

    // One object carries one read at a time, because there is a single OVERLAPPED record. The
    // buffer must stay valid until collect() has returned or the object is destroyed.
    IoStart start(void* buffer, std::size_t length) override {
        DWORD n = 0;
        started_ = true;
        // The count from an immediate completion is not passed on. collect() fetches it from the
        // record, so the caller follows the same path whether the read completed at once or later.
        if (ReadFile(handle_, buffer, static_cast<DWORD>(length), &n, &ol_))
            return IoStart::kCompleted;
        if (GetLastError() == ERROR_IO_PENDING)
            return IoStart::kPending;
        // Nothing is in flight after a real failure, so the destructor must not cancel or wait.
        started_ = false;
        return IoStart::kFailed;
    }

    // A successful wait also resets the event. A timeout returns false and leaves the read in
    // flight.
    bool wait(std::uint32_t milliseconds) override {
        return WaitForSingleObject(ol_.hEvent, milliseconds) == WAIT_OBJECT_0;
    }

    bool collect(std::size_t* bytesRead) override {
        DWORD n = 0;
        // TRUE makes the call block until the read has ended, so it may be used without a wait()
        // before it.
        const BOOL ok = GetOverlappedResult(handle_, &ol_, &n, TRUE);
        // The operation is over even if it failed, so the destructor has nothing left to cancel.
        started_ = false;
        if (bytesRead)
            *bytesRead = ok ? n : 0;
        return ok != FALSE;
    }

    void resetSignal() override { ResetEvent(ol_.hEvent); }

private:
    HANDLE handle_;
    // Windows writes to this record while the read runs, so the object must stay at one address.
    // Callers hold it through a unique_ptr, which leaves it in place when ownership moves.
    OVERLAPPED ol_;
    bool started_ = false;
};

// ---- the backend --------------------------------------------------------

class Win32Backend final : public Backend {
public:
    bool load() override {
        // Returning early keeps the library's reference count at one however often load() is
        // called, so that a single unload() releases it.
        if (lib_)
            return true;
        lib_ = LoadLibraryA("hid.dll");
        if (!lib_)
            return false;
        // The fifteen functions, in this order; the first missing one fails.
        const bool ok = resolve(lib_, "HidD_GetAttributes", &getAttributes_) &&
                        resolve(lib_, "HidD_GetSerialNumberString", &getSerialNumberString_) &&
                        resolve(lib_, "HidD_GetManufacturerString", &getManufacturerString_) &&
                        resolve(lib_, "HidD_GetProductString", &getProductString_) &&
                        resolve(lib_, "HidD_SetFeature", &setFeature_) &&
                        resolve(lib_, "HidD_GetFeature", &getFeature_) &&
                        resolve(lib_, "HidD_GetIndexedString", &getIndexedString_) &&
                        resolve(lib_, "HidD_GetPreparsedData", &getPreparsedData_) &&
                        resolve(lib_, "HidD_FreePreparsedData", &freePreparsedData_) &&
                        resolve(lib_, "HidP_GetCaps", &getCaps_) &&
                        resolve(lib_, "HidD_SetNumInputBuffers", &setNumInputBuffers_) &&
                        resolve(lib_, "HidD_SetOutputReport", &setOutputReport_) &&
                        resolve(lib_, "HidD_GetInputReport", &getInputReport_) &&
                        resolve(lib_, "HidD_GetHidGuid", &getHidGuid_) &&
                        resolve(lib_, "HidD_FlushQueue", &flushQueue_);
        if (!ok)
            return false;
        // Not one of the fifteen: the engine's output report id needs it,
        // but hid_init does not fail without it.
        resolve(lib_, "HidP_GetValueCaps", &getValueCaps_);
        return true;
    }

    // The function pointers lead into the library and are worthless once it is freed. Clearing
    // them makes later calls fail with an error instead of jumping into unmapped code.
    void unload() override {
        if (lib_)
            FreeLibrary(lib_);
        lib_ = nullptr;
        getAttributes_ = nullptr;
        getSerialNumberString_ = getManufacturerString_ = getProductString_ = nullptr;
        setFeature_ = nullptr;
        getFeature_ = nullptr;
        getIndexedString_ = nullptr;
        getPreparsedData_ = nullptr;
        freePreparsedData_ = nullptr;
        getCaps_ = nullptr;
        setNumInputBuffers_ = nullptr;
        setOutputReport_ = nullptr;
        getInputReport_ = nullptr;
        getHidGuid_ = nullptr;
        flushQueue_ = nullptr;
        getValueCaps_ = nullptr;
    }

    // Returns the device paths that open() accepts. If the device set cannot be obtained the list
    // is empty, just as when no device is present.
    std::vector<std::string> listInterfaces() override {
        std::vector<std::string> paths;
        HDEVINFO set = SetupDiGetClassDevsA(&kHidInterfaceGuid, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE)
            return paths;
        SP_DEVICE_INTERFACE_DATA iface;
        // SetupDi rejects structures whose size field is not filled in, so both are set before the
        // first call.
        iface.cbSize = sizeof iface;
        SP_DEVINFO_DATA devinfo;
        devinfo.cbSize = sizeof devinfo;
        for (DWORD index = 0;
             SetupDiEnumDeviceInterfaces(set, nullptr, &kHidInterfaceGuid, index, &iface);
             ++index) {
            DWORD required = 0;
            // Called without a buffer, this is expected to fail and just reports the size needed.
            SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &required, nullptr);
            // Also catches a size still at 0 because the query gave none; such an interface is
            // skipped.
            if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
                continue;
            // The path follows the fixed part of the structure and varies in length, so the
            // structure is laid over a block of raw bytes of the reported size.
            std::vector<char> storage(required);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
            // This is the size of the fixed structure and not of the block; the call fails if the
            // block's size is given here.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, required, nullptr, &devinfo))
                continue;
            // As hidapi 0.8: walk the device-information elements from index
            // 0 and take the first of setup class "HIDClass" with a driver.
            bool take = false;
            // The walk ends without taking the path when the elements run out or when a class name
            // cannot be read. It reuses devinfo, so what the detail call stored there is
            // overwritten.
            for (DWORD i = 0;; ++i) {
                char name[256];
                if (!SetupDiEnumDeviceInfo(set, i, &devinfo))
                    break;
                if (!SetupDiGetDeviceRegistryPropertyA(set, &devinfo, SPDRP_CLASS, nullptr,
                                                       reinterpret_cast<PBYTE>(name), sizeof name,
                                                       nullptr))
                    break;
                // The driver value is read into the same buffer as the class name. Its content is
                // not used: it matters only that the property exists.
                if (std::strcmp(name, "HIDClass") == 0 &&
                    SetupDiGetDeviceRegistryPropertyA(set, &devinfo, SPDRP_DRIVER, nullptr,
                                                      reinterpret_cast<PBYTE>(name), sizeof name,
                                                      nullptr)) {
                    take = true;
                    break;
                }
            }
            if (take)
                paths.emplace_back(detail->DevicePath);
        }
        // The paths were copied into strings, so they do not depend on the set once it is
        // released.
        SetupDiDestroyDeviceInfoList(set);
        return paths;
    }

    OsHandle open(const std::string& path, bool access, bool overlapped) override {
        // Asking for no rights still allows attributes and strings to be queried, and it succeeds
        // for devices such as keyboards that Windows holds open exclusively.
        const DWORD desired = access ? (GENERIC_READ | GENERIC_WRITE) : 0;
        const DWORD flags = overlapped ? FILE_FLAG_OVERLAPPED : FILE_ATTRIBUTE_NORMAL;
        // Sharing both ways lets the device be opened while other handles to it exist, including
        // those of other processes.
        HANDLE h = CreateFileA(path.c_str(), desired, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, flags, nullptr);
        // On failure the last error is the one CreateFileA set.
        return h == INVALID_HANDLE_VALUE ? nullptr : h;
    }

    void close(OsHandle handle) override {
        if (!handle)
            return;
        HANDLE h = toWin(handle);
        // Overlapped writes still in flight use their records: end them first.
        std::vector<std::unique_ptr<WriteRecord>> pending;
        {
            // The list is taken out under the lock and waited for outside it, so writes on other
            // handles are not held up meanwhile.
            std::lock_guard<std::mutex> lock(writesMutex_);
            auto it = writes_.find(h);
            if (it != writes_.end()) {
                pending = std::move(it->second);
                writes_.erase(it);
            }
        }
        // Each record is cancelled and then polled for about a second or more at the longest. The
        // handle must still be open for this, so CloseHandle comes after the loop. The records
        // themselves are freed when the function returns.
        for (auto& record : pending) {
            if (!HasOverlappedIoCompleted(&record->ol))
                CancelIoEx(h, &record->ol);
            for (int i = 0; i < 1000 && !HasOverlappedIoCompleted(&record->ol); ++i)
                Sleep(1);
        }
        CloseHandle(h);
    }

    // CancelIo ends just the requests that the calling thread issued on this handle, so it has to
    // be called from the thread that started the read.
    void cancelIo(OsHandle handle) override {
        if (handle)
            CancelIo(toWin(handle));
    }

    bool getAttributes(OsHandle handle, Attributes* out) override {
        if (!getAttributes_)
            return failWith(ERROR_INVALID_FUNCTION);
        HiddAttributes a;
        std::memset(&a, 0, sizeof a);
        // HidD_GetAttributes expects the size to be filled in on entry.
        a.Size = sizeof a;
        if (!getAttributes_(toWin(handle), &a))
            return false;
        *out = {a.VendorID, a.ProductID, a.VersionNumber};
        return true;
    }

    bool getCaps(OsHandle handle, Caps* out) override {
        HidpCaps caps;
        if (!readCaps(toWin(handle), &caps))
            return false;
        *out = {caps.Usage, caps.UsagePage, caps.InputReportByteLength, caps.OutputReportByteLength,
                caps.FeatureReportByteLength};
        return true;
    }

    // Only the question of whether the data can be had matters, so it is given back at once. Each
    // successful get needs its own free.
    bool hasPreparsedData(OsHandle handle) override {
        if (!getPreparsedData_ || !freePreparsedData_)
            return failWith(ERROR_INVALID_FUNCTION);
        PreparsedData pp = nullptr;
        if (!getPreparsedData_(toWin(handle), &pp))
            return false;
        freePreparsedData_(pp);
        return true;
    }

    bool getOutputValueCapReportId(OsHandle handle, std::uint8_t* reportId) override {
        // HidP_GetValueCaps may be absent even when load() succeeded, so it is checked here along
        // with the functions that load() requires.
        if (!getValueCaps_ || !getPreparsedData_ || !freePreparsedData_ || !getCaps_)
            return failWith(ERROR_PROC_NOT_FOUND);
        PreparsedData pp = nullptr;
        if (!getPreparsedData_(toWin(handle), &pp))
            return false;
        bool ok = false;
        HidpCaps caps;
        // The number of entries comes from the capabilities. Without any output value there is no
        // report id to give, and the array call is skipped.
        if (getCaps_(pp, &caps) == kHidpStatusSuccess && caps.NumberOutputValueCaps > 0) {
            std::vector<HidpValueCaps> values(caps.NumberOutputValueCaps);
            // Goes in as the capacity of the array and comes back as the number of entries filled.
            // The first entry supplies the report id.
            USHORT count = caps.NumberOutputValueCaps;
            if (getValueCaps_(kHidpOutput, values.data(), &count, pp) == kHidpStatusSuccess &&
                count > 0) {
                *reportId = values[0].ReportID;
                ok = true;
            }
        }
        // The data is freed on success and failure alike, and the error is set after that so that
        // the free cannot replace it.
        freePreparsedData_(pp);
        if (!ok)
            SetLastError(ERROR_INVALID_DATA);
        return ok;
    }

    bool getSerialNumberString(OsHandle h, wchar_t* buf, unsigned long bytes) override {
        // The length is passed on as a byte count, not as a number of characters.
        return call(getSerialNumberString_, toWin(h), static_cast<PVOID>(buf), ULONG(bytes));
    }
    bool getManufacturerString(OsHandle h, wchar_t* buf, unsigned long bytes) override {
        return call(getManufacturerString_, toWin(h), static_cast<PVOID>(buf), ULONG(bytes));
    }
    bool getProductString(OsHandle h, wchar_t* buf, unsigned long bytes) override {
        return call(getProductString_, toWin(h), static_cast<PVOID>(buf), ULONG(bytes));
    }
    bool getIndexedString(OsHandle h, int index, void* buf, unsigned long bytes) override {
        return call(getIndexedString_, toWin(h), ULONG(index), buf, ULONG(bytes));
    }
    bool setNumInputBuffers(OsHandle h, unsigned long count) override {
        return call(setNumInputBuffers_, toWin(h), ULONG(count));
    }
    bool setOutputReport(OsHandle h, const void* data, unsigned long length) override {
        // The hid.dll prototype takes a plain pointer even for outgoing data, so const has to be
        // cast away.
        return call(setOutputReport_, toWin(h), const_cast<PVOID>(data), ULONG(length));
    }
    bool getInputReport(OsHandle h, void* data, unsigned long length) override {
        return call(getInputReport_, toWin(h), data, ULONG(length));
    }
    bool setFeature(OsHandle h, const void* data, unsigned long length) override {
        return call(setFeature_, toWin(h), const_cast<PVOID>(data), ULONG(length));
    }
    bool getFeature(OsHandle h, void* data, unsigned long length) override {
        return call(getFeature_, toWin(h), data, ULONG(length));
    }
    bool flushQueue(OsHandle h) override { return call(flushQueue_, toWin(h)); }

    bool readFile(OsHandle handle, void* buffer, unsigned long length, unsigned long* bytesRead,
                  std::uint32_t timeoutMs) override {
        DWORD n = 0;
        BOOL ok;
        // Without a limit there is nothing to watch, so the watchdog and its thread are not
        // involved.
        if (timeoutMs == kWaitForever) {
            ok = ReadFile(toWin(handle), buffer, length, &n, nullptr);
        } else {
            Watchdog::Guard guard(Watchdog::instance(), timeoutMs);
            ok = ReadFile(toWin(handle), buffer, length, &n, nullptr);
            // Saved at once, because removing the entry takes a lock and may change the thread's
            // last error. Either branch below puts a value back.
            const DWORD error = GetLastError();
            // finish() stands first so that it runs whatever the read did; behind a failing test
            // it would be skipped and the entry would stay. The error becomes a timeout only if
            // the watchdog fired and the read was really aborted. A read that completed just
            // before the cancel remains a success, and an abort from elsewhere keeps its own code.
            if (guard.finish() && !ok && error == ERROR_OPERATION_ABORTED)
                SetLastError(ERROR_TIMEOUT);
            else
                SetLastError(error);
        }
        if (bytesRead)
            *bytesRead = n;
        return ok != FALSE;
    }

    bool writeFile(OsHandle handle, const void* buffer, unsigned long length,
                   unsigned long* bytesWritten, std::uint32_t timeoutMs) override {
        DWORD n = 0;
        BOOL ok;
        if (timeoutMs == kWaitForever) {
            ok = WriteFile(toWin(handle), buffer, length, &n, nullptr);
        } else {
            // Bounded in the same way as readFile(): register, write, save the error, then remove
            // the entry.
            Watchdog::Guard guard(Watchdog::instance(), timeoutMs);
            ok = WriteFile(toWin(handle), buffer, length, &n, nullptr);
            const DWORD error = GetLastError();
            // Here too the removal must come before the other tests, so that a successful write
            // also takes its entry out.
            if (guard.finish() && !ok && error == ERROR_OPERATION_ABORTED)
                SetLastError(ERROR_TIMEOUT);
            else
                SetLastError(error);
        }
        if (bytesWritten)
            *bytesWritten = n;
        return ok != FALSE;
    }

    // A write that does not finish at once returns kPending, and its record moves to the handle's
    // list. The caller gets no object to collect, and the count it was given stays 0.
    IoStart startWrite(OsHandle handle, const void* buffer, unsigned long length,
                       unsigned long* bytesWritten) override {
        HANDLE h = toWin(handle);
        if (bytesWritten)
            *bytesWritten = 0;
        // The record and a copy of the data live until the write completes:
        // the caller's buffer (hid_getFlashId's is on its stack) may not.
        auto record = std::make_unique<WriteRecord>();
        // No event is set, so completion is seen by looking at the record's status, both in the
        // clean-up below and in close().
        std::memset(&record->ol, 0, sizeof record->ol);
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        record->data.assign(bytes, bytes + length);
        DWORD n = 0;
        // A write that finished here no longer needs its record, which is freed on return along
        // with the copy of the data.
        if (WriteFile(h, record->data.data(), length, &n, &record->ol)) {
            if (bytesWritten)
                *bytesWritten = n;
            return IoStart::kCompleted;
        }
        // Read before anything else can change it. Only a pending write needs its record kept.
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING)
            return IoStart::kFailed;
        {
            // Writes may be started and handles closed on different threads, so the lists are
            // changed under the lock.
            std::lock_guard<std::mutex> lock(writesMutex_);
            auto& list = writes_[h];
            // Records of writes that have completed since are freed here.
            for (auto it = list.begin(); it != list.end();)
                it = HasOverlappedIoCompleted(&(*it)->ol) ? list.erase(it) : it + 1;
            // Moving the pointer leaves the record where it is. Windows keeps using the addresses
            // of the OVERLAPPED and the data, even when the list grows and moves its own elements.
            list.push_back(std::move(record));
        }
        // Locking and freeing old records may have changed the last error, and a pending write is
        // expected to leave this code.
        SetLastError(ERROR_IO_PENDING);
        return IoStart::kPending;
    }

    std::unique_ptr<AsyncRead> createAsyncRead(OsHandle handle) override {
        // The new object borrows the handle and has to be gone before close() is called on it.
        return std::make_unique<Win32AsyncRead>(toWin(handle));
    }

    wchar_t* formatLastError() override {
        wchar_t* msg = nullptr;
        // With the allocate flag, Windows stores the address of its own buffer through the pointer
        // passed here, hence the cast. The pointer stays null when no text is found, and the
        // caller receives that null.
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, GetLastError(), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
        if (msg) {
            // System messages end in a line break: "Access is denied." followed by CR and LF is
            // cut at the CR, so the text fits inside a longer line.
            for (wchar_t* p = msg; *p; ++p) {
                if (*p == L'\r') {
                    *p = 0;
                    break;
                }
            }
        }
        return msg;
    }

    // FormatMessageW allocated the text from the local heap, so it must go back through LocalFree
    // and not std::free.
    void freeErrorText(wchar_t* text) override {
        if (text)
            LocalFree(text);
    }

    std::uint32_t lastError() override { return GetLastError(); }

    void initHotplug() override {
        // A failure (no active window) is ignored.
        registerDeviceNotices(GetActiveWindow());
    }

private:
    // One write in flight: the record Windows updates and the bytes it reads. Neither may move or
    // be freed until the write has ended.
    struct WriteRecord {
        OVERLAPPED ol;
        std::vector<std::uint8_t> data;
    };

    // Calls a hid.dll function that returns BOOLEAN; fails cleanly when the
    // library is not loaded (after hid_exit).
    template <class Fn, class... Args>
    static bool call(Fn fn, Args... args) {
        if (!fn)
            return failWith(ERROR_INVALID_FUNCTION);
        return fn(args...) != FALSE;
    }

    // The capabilities are copied into the caller's structure, so the preparsed data can be freed
    // before the status is looked at. The structure is meaningful only when this returns true.
    bool readCaps(HANDLE h, HidpCaps* caps) {
        if (!getPreparsedData_ || !freePreparsedData_ || !getCaps_)
            return failWith(ERROR_INVALID_FUNCTION);
        PreparsedData pp = nullptr;
        if (!getPreparsedData_(h, &pp))
            return false;
        const LONG status = getCaps_(pp, caps);
        freePreparsedData_(pp);
        return status == kHidpStatusSuccess;
    }

    // A non-null value marks the library as loaded. The pointers below are valid only as long as
    // it is.
    HMODULE lib_ = nullptr;
    HidD_GetAttributes_ getAttributes_ = nullptr;
    HidD_GetString_ getSerialNumberString_ = nullptr;
    HidD_GetString_ getManufacturerString_ = nullptr;
    HidD_GetString_ getProductString_ = nullptr;
    HidD_SetFeature_ setFeature_ = nullptr;
    HidD_GetFeature_ getFeature_ = nullptr;
    HidD_GetIndexedString_ getIndexedString_ = nullptr;
    HidD_GetPreparsedData_ getPreparsedData_ = nullptr;
    HidD_FreePreparsedData_ freePreparsedData_ = nullptr;
    HidP_GetCaps_ getCaps_ = nullptr;
    HidD_SetNumInputBuffers_ setNumInputBuffers_ = nullptr;
    HidD_SetOutputReport_ setOutputReport_ = nullptr;
    HidD_GetInputReport_ getInputReport_ = nullptr;
    HidD_GetHidGuid_ getHidGuid_ = nullptr;
    HidD_FlushQueue_ flushQueue_ = nullptr;
    HidP_GetValueCaps_ getValueCaps_ = nullptr;

    // Guards the lists of pending writes. They are keyed by handle, and close() removes the entry
    // before closing because Windows may give the same handle value to a later open.
    std::mutex writesMutex_;
    std::map<HANDLE, std::vector<std::unique_ptr<WriteRecord>>> writes_;
};

}  // namespace

// True means that this call made a new registration. A null window, one registered before and a
// refusal by Windows all give false, so false does not by itself mean that notices will not
// arrive.
bool registerDeviceNotices(void* window) {
    if (window == nullptr)
        return false;
    // Windows registered so far; never destroyed, as registrations are never
    // undone.
    static std::mutex* const mutex = new std::mutex;
    static std::set<void*>* const registered = new std::set<void*>;
    std::lock_guard lock(*mutex);
    // A second registration of the same window would bring each device notice twice.
    if (registered->count(window) != 0)
        return false;
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    // Three 4-byte fields, a 16-byte GUID and one 2-byte character make 30, padded to 32.
    filter.dbcc_size = sizeof filter;  // 32 bytes
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kHidInterfaceGuid;  // the value HidD_GetHidGuid returns
    // Not kept and never unregistered: it lives as long as the window.
    if (RegisterDeviceNotificationW(static_cast<HWND>(window), &filter,
                                    DEVICE_NOTIFY_WINDOW_HANDLE) == nullptr)
        return false;
    // Remembered only after Windows has accepted it, so a window that was refused can be tried
    // again.
    registered->insert(window);
    return true;
}

// The object is made on first use and never deleted, so it outlasts other statics at exit. Making
// it loads nothing: hid.dll comes in with load().
Backend& osBackend() {
    static Win32Backend* const instance = new Win32Backend();
    return *instance;
}

}  // namespace kvtapp::hid
