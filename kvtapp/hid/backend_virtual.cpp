// The Backend seam over the virtual bus: handles, the Windows rules for
// report I/O (lengths, access, blocking, errors) and overlapped reads.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "devsim/scenario.h"
#include "hid/backends.h"
#include "hid/os_error.h"
#include "hid/virtual_bus_impl.h"

namespace kvtapp::hid {

namespace {

using vbus::Clock;
using vbus::Device;
using vbus::Take;
using vbus::WriteWait;

// One open handle. `closed` and `cancelEpoch` are guarded by the device's
// mutex (waiters evaluate them under it).
struct VHandle {
    // Shared ownership keeps the device object alive while the handle exists, even after the bus
    // itself has let go of it.
    std::shared_ptr<Device> device;
    // Fixed at open. Report transfers demand it through usable(), while attributes, capabilities
    // and strings can be read without it.
    bool access = false;
    bool overlapped = false;
    bool closed = false;
    // A counter and not a flag, so that a cancel ends the reads already started and leaves later
    // ones alone. A read that noted 4 at its start is abandoned once cancelIo() makes this 5; the
    // next read notes 5 and waits normally.
    std::uint64_t cancelEpoch = 0;
};

// Returns false so that a caller can set the error and leave in one statement.
bool fail(std::uint32_t code) {
    setSystemLastError(code);
    return false;
}

// Turns a relative timeout into the absolute deadline that the device's waits take. 250 gives a
// quarter of a second from now and 0 gives now, which amounts to a poll. The forever value is
// mapped to the latest time point instead of being added to the clock.
Clock::time_point deadlineAfter(std::uint32_t ms) {
    if (ms == kWaitForever)
        return Clock::time_point::max();
    return Clock::now() + std::chrono::milliseconds(ms);
}

// The error a wait for an input report ended with.
std::uint32_t errorOf(Take take) {
    // A report is the one outcome that is not an error, so it falls out of the switch and gives 0.
    switch (take) {
        case Take::kTimeout:
            return win_error::kTimeout;
        case Take::kUnplugged:
            return win_error::kDeviceNotConnected;
        case Take::kAbandoned:
            return win_error::kOperationAborted;
        case Take::kReport:
            break;
    }
    return 0;
}

// Copies the shorter of report and buffer and returns that count: a 64-byte report into a 65-byte
// buffer gives 64, with the last byte left untouched. An empty vector may have a null data
// pointer, hence the test before the copy.
std::size_t copyReport(const std::vector<std::uint8_t>& report, void* buffer, std::size_t length) {
    const std::size_t n = std::min(report.size(), length);
    if (n)
        std::memcpy(buffer, report.data(), n);
    return n;
}

// An overlapped read without a background thread. start() notes the buffer and tries once; if no
// report is there, the read stays pending and a later wait() or collect() carries the transfer out
// on its own thread. The buffer is therefore filled only inside one of these calls.
class VirtualAsyncRead final : public AsyncRead {
public:
    // The handle may be null, because createAsyncRead() passes on whatever its lookup found.
    // start() then fails, and nothing becomes pending that would touch the handle.
    explicit VirtualAsyncRead(std::shared_ptr<VHandle> handle) : handle_(std::move(handle)) {}

    IoStart start(void* buffer, std::size_t length) override {
        // The null test must come first, since isClosed() goes through the handle to reach the
        // device's mutex.
        if (!handle_ || isClosed())
            return failStart(win_error::kInvalidHandle);
        const auto& device = handle_->device;
        if (device->unplugged())
            return failStart(win_error::kDeviceNotConnected);
        if (!handle_->access)
            return failStart(win_error::kAccessDenied);
        // The buffer has to hold a full input report: with a report length of 65, a length of 64
        // is refused before anything is taken from the device.
        if (length < device->spec().inputReportLength)
            return failStart(win_error::kInvalidUserBuffer);
        buffer_ = buffer;
        length_ = length;
        {
            // The epoch is noted before the first attempt, so a cancel that arrives from here on
            // ends this read. One that came earlier does not.
            std::lock_guard<std::mutex> lock(device->mutex());
            epoch_ = handle_->cancelEpoch;
        }
        pending_ = true;
        // A handle opened without overlapped mode completes the read inside
        // the call, blocking until a report arrives (as ReadFile does).
        const auto limit = handle_->overlapped ? Clock::now() : Clock::time_point::max();
        // For an overlapped handle the deadline is now, so this takes a report that is already
        // queued or returns at once.
        if (tryComplete(limit)) {
            // An immediate end raises the signal too, so a wait() following start() returns true
            // without blocking.
            signalled_ = true;
            if (!ok_)
                return failStart(error_);
            return IoStart::kCompleted;
        }
        setSystemLastError(win_error::kIoPending);
        return IoStart::kPending;
    }

    bool wait(std::uint32_t milliseconds) override {
        // A false result means that the time ran out: the read is still pending and can be waited
        // for again.
        if (pending_ && tryComplete(deadlineAfter(milliseconds)))
            signalled_ = true;
        // With no read pending and no signal left, this acts like waiting on an event that nobody
        // sets: it sleeps for the given time and reports false. The forever value returns false at
        // once, because nothing could end such a wait.
        if (!signalled_) {
            if (!pending_ && milliseconds != kWaitForever)
                std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            return false;
        }
        signalled_ = false;  // auto-reset event
        return true;
    }

    // Blocks until a pending read has ended. If start() or wait() already finished it, the stored
    // outcome is returned, and a failure puts its error back as the last error, which other calls
    // may have changed since.
    bool collect(std::size_t* bytesRead) override {
        if (pending_)
            tryComplete(Clock::time_point::max());
        if (bytesRead)
            *bytesRead = ok_ ? bytes_ : 0;
        if (!ok_)
            setSystemLastError(error_);
        return ok_;
    }

    void resetSignal() override { signalled_ = false; }

private:
    IoStart failStart(std::uint32_t code) {
        setSystemLastError(code);
        return IoStart::kFailed;
    }

    // The flag is written by close() on any thread, so it is read under the device's mutex.
    bool isClosed() const {
        std::lock_guard<std::mutex> lock(handle_->device->mutex());
        return handle_->closed;
    }

    // Completes the pending read when a report comes before `deadline` (or
    // the device goes, or the read is cancelled). The copy into the buffer is
    // made here, on the reading thread. False while still pending.
    bool tryComplete(Clock::time_point deadline) {
        std::vector<std::uint8_t> report;
        // The predicate makes a waiter give up when its handle is closed or a cancel has moved the
        // epoch on. errorOf() reports that as an aborted operation.
        const auto take = handle_->device->takeInput(&report, deadline, [this] {
            return handle_->closed || handle_->cancelEpoch != epoch_;
        });
        // Running out of time does not end the read. Buffer, length and epoch are kept, so the
        // next call resumes the same read.
        if (take == Take::kTimeout)
            return false;
        pending_ = false;
        ok_ = take == Take::kReport;
        bytes_ = ok_ ? copyReport(report, buffer_, length_) : 0;
        error_ = errorOf(take);
        return true;
    }

    std::shared_ptr<VHandle> handle_;
    // Belongs to the caller and must stay valid until the read has ended, since tryComplete()
    // writes into it from a later call.
    void* buffer_ = nullptr;
    std::size_t length_ = 0;
    std::uint64_t epoch_ = 0;
    // Pending and signalled are separate states: wait() consumes the signal of a finished read,
    // and collect() can still fetch its result afterwards.
    bool pending_ = false;
    bool signalled_ = false;
    bool ok_ = false;
    std::size_t bytes_ = 0;
    std::uint32_t error_ = 0;
};

// Maps opaque handles to VHandle records and gives each call the outcome Windows would. Most calls
// first pass usable(), then check lengths, then take input from the device or run one call of its
// behaviour. Failures leave a code in the last error.
class VirtualBackend final : public Backend {
public:
    bool load() override {
        static std::once_flag scenario;
        // The scenario starts once per process. unload() does not stop it, so loading again finds
        // the same devices still running.
        std::call_once(scenario, [] { devsim::startScenarioFromEnvironment(); });
        return true;
    }
    void unload() override {}

    std::vector<std::string> listInterfaces() override { return virtualBus().pluggedPaths(); }

    OsHandle open(const std::string& path, bool access, bool overlapped) override {
        auto device = vbus::bus().find(path);
        if (!device) {
            setSystemLastError(win_error::kFileNotFound);
            return nullptr;
        }
        auto handle = std::make_shared<VHandle>();
        handle->device = std::move(device);
        handle->access = access;
        handle->overlapped = overlapped;
        // The record's address serves as the handle. It is taken before the move below empties the
        // pointer, and it is unique among open handles because the map keeps each record alive.
        OsHandle key = handle.get();
        std::lock_guard<std::mutex> lock(handlesMutex_);
        handles_.emplace(key, std::move(handle));
        return key;
    }

    void close(OsHandle h) override {
        // The record leaves the map first, so new calls no longer find it. An operation already
        // running on another thread holds its own reference, and the record lives until that call
        // returns.
        std::shared_ptr<VHandle> handle;
        {
            std::lock_guard<std::mutex> lock(handlesMutex_);
            auto it = handles_.find(h);
            // An unknown or already closed handle is ignored, and the last error is left as it
            // was.
            if (it == handles_.end())
                return;
            handle = std::move(it->second);
            handles_.erase(it);
        }
        {
            // The flag is set under the mutex that waiters hold while testing it, so none can miss
            // the change between its test and its sleep. The wake-up comes after the unlock, so a
            // woken thread does not run straight into a held mutex.
            std::lock_guard<std::mutex> lock(handle->device->mutex());
            handle->closed = true;
        }
        handle->device->wake();
    }

    // Ends the VirtualAsyncRead operations in progress on this handle. A thread blocked in
    // readFile() is not affected, as its wait watches just the closed flag.
    void cancelIo(OsHandle h) override {
        auto handle = find(h);
        if (!handle)
            return;
        {
            std::lock_guard<std::mutex> lock(handle->device->mutex());
            ++handle->cancelEpoch;
        }
        handle->device->wake();
    }

    bool getAttributes(OsHandle h, Attributes* out) override {
        auto handle = usable(h, false);
        if (!handle)
            return false;
        const auto& spec = handle->device->spec();
        *out = {spec.vendorId, spec.productId, spec.versionNumber};
        return true;
    }

    bool getCaps(OsHandle h, Caps* out) override {
        auto handle = usable(h, false);
        if (!handle)
            return false;
        const auto& spec = handle->device->spec();
        *out = {spec.usage, spec.usagePage, spec.inputReportLength, spec.outputReportLength,
                spec.featureReportLength};
        return true;
    }

    bool hasPreparsedData(OsHandle h) override { return usable(h, false) != nullptr; }

    bool getOutputValueCapReportId(OsHandle h, std::uint8_t* reportId) override {
        // Access rights are not required here, because Windows answers descriptor queries on a
        // handle opened without them.
        auto handle = usable(h, false);
        if (!handle)
            return false;
        const auto& spec = handle->device->spec();
        if (!spec.hasOutputValueCap)
            return fail(win_error::kInvalidParameter);
        *reportId = spec.outputValueCapReportId;
        return true;
    }

    bool getSerialNumberString(OsHandle h, wchar_t* buf, unsigned long bytes) override {
        return getString(h, buf, bytes, [](const VirtualDeviceSpec& s) { return &s.serialNumber; });
    }
    bool getManufacturerString(OsHandle h, wchar_t* buf, unsigned long bytes) override {
        return getString(h, buf, bytes, [](const VirtualDeviceSpec& s) { return &s.manufacturer; });
    }
    bool getProductString(OsHandle h, wchar_t* buf, unsigned long bytes) override {
        return getString(h, buf, bytes, [](const VirtualDeviceSpec& s) { return &s.product; });
    }
    bool getIndexedString(OsHandle h, int index, void* buf, unsigned long bytes) override {
        return getString(h, static_cast<wchar_t*>(buf), bytes,
                         [index](const VirtualDeviceSpec& s) -> const std::wstring* {
                             // Indexes start at 1: index 1 gives element 0, and with three strings
                             // both 0 and 4 give null, which getString() turns into an invalid
                             // parameter error.
                             if (index < 1 || std::size_t(index) > s.indexedStrings.size())
                                 return nullptr;
                             return &s.indexedStrings[std::size_t(index) - 1];
                         });
    }

    bool setNumInputBuffers(OsHandle h, unsigned long count) override {
        if (!usable(h, false))
            return false;
        // Windows accepts 2 to 512 buffers. The bus keeps every report.
        if (count < 2 || count > 512)
            return fail(win_error::kInvalidParameter);
        return true;
    }

    bool setOutputReport(OsHandle h, const void* data, unsigned long length) override {
        // The explicit Byte selects the const form of the member pointer for outgoing data. The
        // four report transfers differ in just this and in the behaviour method they name.
        return control<const std::uint8_t>(h, data, length, &DeviceBehaviour::onSetOutputReport);
    }
    bool getInputReport(OsHandle h, void* data, unsigned long length) override {
        return control<std::uint8_t>(h, data, length, &DeviceBehaviour::onGetInputReport);
    }
    bool setFeature(OsHandle h, const void* data, unsigned long length) override {
        return control<const std::uint8_t>(h, data, length, &DeviceBehaviour::onSetFeature);
    }
    bool getFeature(OsHandle h, void* data, unsigned long length) override {
        return control<std::uint8_t>(h, data, length, &DeviceBehaviour::onGetFeature);
    }

    bool flushQueue(OsHandle h) override {
        auto handle = usable(h, false);
        if (!handle)
            return false;
        handle->device->flushInput();
        return true;
    }

    bool readFile(OsHandle h, void* buffer, unsigned long length, unsigned long* bytesRead,
                  std::uint32_t timeoutMs) override {
        // Cleared before any check, so that every failing path below reports zero bytes.
        if (bytesRead)
            *bytesRead = 0;
        auto handle = usable(h, true);
        if (!handle)
            return false;
        // (Without an OVERLAPPED record even an overlapped handle reads
        // synchronously: kernel32 waits on the handle for a pending read.)
        const auto& device = handle->device;
        if (length < device->spec().inputReportLength)
            return fail(win_error::kInvalidUserBuffer);
        std::vector<std::uint8_t> report;
        // Only closing the handle abandons this wait. The predicate may refer to the local handle
        // because the call does not outlast it.
        const auto take = device->takeInput(&report, deadlineAfter(timeoutMs),
                                            [&handle] { return handle->closed; });
        // The device's behaviour is told that the reader gave up. Its result is not used, and the
        // timeout error is set after the call so that nothing done in it can replace the code the
        // caller sees.
        if (take == Take::kTimeout) {
            device->callBehaviour([](DeviceBehaviour& b, DeviceIo& io) {
                b.onReadTimedOut(io);
                return true;
            });
        }
        if (take != Take::kReport)
            return fail(errorOf(take));
        const auto n = copyReport(report, buffer, length);
        if (bytesRead)
            *bytesRead = static_cast<unsigned long>(n);
        return true;
    }

    bool writeFile(OsHandle h, const void* buffer, unsigned long length,
                   unsigned long* bytesWritten, std::uint32_t timeoutMs) override {
        // An unusable handle never reaches write(), which clears the count itself, so the count
        // has to be cleared here as well.
        auto handle = usable(h, true);
        if (!handle) {
            if (bytesWritten)
                *bytesWritten = 0;
            return false;
        }
        return write(*handle, buffer, length, bytesWritten, deadlineAfter(timeoutMs));
    }

    IoStart startWrite(OsHandle h, const void* buffer, unsigned long length,
                       unsigned long* bytesWritten) override {
        // The write is carried out inside the call (it waits for its frame),
        // so no record outlives it.
        auto handle = usable(h, true);
        if (!handle) {
            if (bytesWritten)
                *bytesWritten = 0;
            return IoStart::kFailed;
        }
        // Waits without a limit and never returns kPending, so the caller has nothing to collect
        // and may reuse its buffer at once.
        return write(*handle, buffer, length, bytesWritten, Clock::time_point::max())
                   ? IoStart::kCompleted
                   : IoStart::kFailed;
    }

    std::unique_ptr<AsyncRead> createAsyncRead(OsHandle h) override {
        // Uses find() and not usable(): a bad handle still gives an object, and the error appears
        // when its start() is called.
        return std::make_unique<VirtualAsyncRead>(find(h));
    }

    // The text goes back through freeErrorText(), which uses std::free, so it must not be handed
    // to a backend that frees in another way.
    wchar_t* formatLastError() override { return errorTextFromTable(systemLastError()); }
    void freeErrorText(wchar_t* text) override { std::free(text); }
    std::uint32_t lastError() override { return systemLastError(); }
    void initHotplug() override {}

private:
    // Returns a counted reference copied under the lock, so a close() on another thread cannot
    // destroy the record while the caller uses it.
    std::shared_ptr<VHandle> find(OsHandle h) {
        std::lock_guard<std::mutex> lock(handlesMutex_);
        auto it = handles_.find(h);
        return it == handles_.end() ? nullptr : it->second;
    }

    // The handle when it is open, its device present and (if asked) it was
    // opened with access rights; else null with the last error set.
    std::shared_ptr<VHandle> usable(OsHandle h, bool needAccess) {
        // The order decides which error wins: a device that is gone reports not connected even
        // when the handle also lacks access. The answer holds for this moment only, so later steps
        // check for unplugging again.
        auto handle = find(h);
        if (!handle) {
            setSystemLastError(win_error::kInvalidHandle);
            return nullptr;
        }
        if (handle->device->unplugged()) {
            setSystemLastError(win_error::kDeviceNotConnected);
            return nullptr;
        }
        if (needAccess && !handle->access) {
            setSystemLastError(win_error::kAccessDenied);
            return nullptr;
        }
        return handle;
    }

    template <class Pick>
    bool getString(OsHandle h, wchar_t* buf, unsigned long bytes, Pick pick) {
        auto handle = usable(h, false);
        if (!handle)
            return false;
        // The pick returns a pointer into the device's spec, or null. Missing and empty strings
        // give the same error.
        const std::wstring* text = pick(handle->device->spec());
        if (!text || text->empty())
            return fail(win_error::kInvalidParameter);
        // The length is a byte count; what fits is copied, terminated when
        // there is room.
        const std::size_t room = bytes / sizeof(wchar_t);
        if (room == 0 || !buf)
            return fail(win_error::kInvalidUserBuffer);
        // With 2-byte characters, a 10-byte buffer has room for 5: a string of 8 is cut to 5 with
        // no terminator, and one of 3 is copied with a zero after it.
        const std::size_t n = std::min(room, text->size());
        std::wmemcpy(buf, text->data(), n);
        if (n < room)
            buf[n] = 0;
        return true;
    }

    bool write(VHandle& handle, const void* buffer, unsigned long length,
               unsigned long* bytesWritten, Clock::time_point limit) {
        if (bytesWritten)
            *bytesWritten = 0;
        const auto& device = handle.device;
        const std::size_t reportLength = device->spec().outputReportLength;
        // A report length of zero means the device has no output reports, which is a different
        // error from a buffer that is too short.
        if (reportLength == 0)
            return fail(win_error::kInvalidFunction);
        // Windows wants the collection's full output report length.
        if (length < reportLength || !buffer)
            return fail(win_error::kInvalidUserBuffer);
        // The length and buffer checks come before this wait, so a bad call neither blocks nor
        // uses up a slot.
        switch (device->waitWriteSlot(limit)) {
            case WriteWait::kUnplugged:
                return fail(win_error::kDeviceNotConnected);
            case WriteWait::kTimeout:
                return fail(win_error::kTimeout);
            case WriteWait::kAccepted:
                break;
        }
        const auto* data = static_cast<const std::uint8_t*>(buffer);
        // Exactly one report is passed on however long the buffer is: with a report length of 65
        // and a length of 100, the behaviour sees 65 bytes and the count says 65.
        const bool ok = device->callBehaviour(
            [&](DeviceBehaviour& b, DeviceIo& io) { return b.onWrite(data, reportLength, io); });
        // A device that went away during the call is told apart from one that refused the report.
        if (!ok)
            return fail(device->unplugged() ? win_error::kDeviceNotConnected
                                            : win_error::kGenFailure);
        if (bytesWritten)
            *bytesWritten = static_cast<unsigned long>(reportLength);
        return true;
    }

    // Control-channel and feature transfers: one behaviour call each. Byte is
    // const for the reports that go out, plain for those that come in.
    template <class Byte>
    using ControlCall = bool (DeviceBehaviour::*)(Byte*, std::size_t, DeviceIo&);

    // Byte is named by the caller and Data is deduced as void or const void, so the cast below
    // cannot drop const from outgoing data.
    template <class Byte, class Data>
    bool control(OsHandle h, Data* data, unsigned long length, ControlCall<Byte> call) {
        auto handle = usable(h, true);
        if (!handle)
            return false;
        if (!data || length == 0)
            return fail(win_error::kInvalidUserBuffer);
        auto* bytes = static_cast<Byte*>(data);
        const auto& device = handle->device;
        const bool ok = device->callBehaviour(
            [&](DeviceBehaviour& b, DeviceIo& io) { return (b.*call)(bytes, length, io); });
        if (!ok)
            return fail(device->unplugged() ? win_error::kDeviceNotConnected
                                            : win_error::kGenFailure);
        return true;
    }

    // Guards the map alone. The changing state inside a handle is under its device's mutex, and no
    // method here holds both at once.
    std::mutex handlesMutex_;
    std::unordered_map<OsHandle, std::shared_ptr<VHandle>> handles_;
};

}  // namespace

// Never deleted, so it stays usable while other statics are destroyed at exit. It is always the
// same object, which lets choose() recognise it by address.
Backend& virtualBackend() {
    static VirtualBackend* const instance = new VirtualBackend();
    return *instance;
}

}  // namespace kvtapp::hid
