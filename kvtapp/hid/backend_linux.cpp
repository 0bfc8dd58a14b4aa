// The Linux OS backend: hidraw nodes found through libudev, opened and read
// as files, with the hidraw ioctls for descriptors and control transfers.
//
// Windows framing is kept on this side of the seam: every report carries
// its report id in byte 0 (0 for a device that numbers none) and has the
// collection's full length, as ReadFile and WriteFile deliver and take
// them. The kernel takes the same framing on write (and drops a zero id
// before the wire); on read a device without report ids gives the bare
// report, so a zero id is put in front of it here.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "hid/backends.h"
#include "hid/device_string.h"
#include "hid/hidraw_system.h"
#include "hid/os_error.h"
#include "hid/report_descriptor.h"

namespace kvtapp::hid {

namespace {

using Clock = std::chrono::steady_clock;

// The errno behind the calling thread's last error (0 when the error was
// not the system's), for the error text.
thread_local int t_lastErrno = 0;

std::uint32_t winErrorOf(int error) {
    namespace e = win_error;
    switch (error) {
        case ENOENT:
            return e::kFileNotFound;
        case EACCES:
        case EPERM:
            return e::kAccessDenied;
        case EBADF:
            return e::kInvalidHandle;
        case ENODEV:
        case ENXIO:
        case ESHUTDOWN:
            return e::kDeviceNotConnected;
        case EINVAL:
        case EOVERFLOW:
            return e::kInvalidParameter;
        case ETIMEDOUT:
            return e::kTimeout;
        case ENOTTY:
        case ENOSYS:
        case EOPNOTSUPP:
            return e::kInvalidFunction;
        case EFAULT:
            return e::kInvalidUserBuffer;
        default:
            return e::kGenFailure;  // EIO, EPIPE (a stalled transfer), EPROTO...
    }
}

bool failErrno(int error) {
    t_lastErrno = error;
    setSystemLastError(winErrorOf(error));
    return false;
}

bool failCode(std::uint32_t code) {
    t_lastErrno = 0;
    setSystemLastError(code);
    return false;
}

// One opened interface. A handle opened without access rights (enumeration)
// has no node open: what it answers comes from the device tree.
struct Node {
    hidraw::InterfaceInfo info;
    std::optional<ReportLayout> layout;
    int fd = -1;
    bool overlapped = false;
    // Readable once the handle is closed, so that a read waiting on another
    // thread ends.
    int closedSignal = -1;

    ~Node() {
        if (fd >= 0)
            ::close(fd);
        if (closedSignal >= 0)
            ::close(closedSignal);
    }
};

enum class Wait { kReady, kTimeout, kClosed, kGone, kError };

// Waits for an input report on the node, or its closing, until `deadline`.
Wait waitReadable(const Node& node, Clock::time_point deadline, bool forever) {
    for (;;) {
        int timeout = -1;
        if (!forever) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = left > 0 ? int(std::min<long long>(left, 1 << 30)) : 0;
        }
        pollfd fds[2] = {{node.fd, POLLIN, 0}, {node.closedSignal, POLLIN, 0}};
        const int n = ::poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failErrno(errno);
            return Wait::kError;
        }
        if (n == 0) {
            failCode(win_error::kTimeout);
            return Wait::kTimeout;
        }
        if (fds[1].revents != 0) {
            failCode(win_error::kOperationAborted);
            return Wait::kClosed;
        }
        if (fds[0].revents & POLLIN)
            return Wait::kReady;
        // Hang-up or error without data: the device went away.
        failErrno(ENODEV);
        return Wait::kGone;
    }
}

class LinuxBackend;

class HidrawRead final : public AsyncRead {
public:
    HidrawRead(LinuxBackend& backend, std::shared_ptr<Node> node)
        : backend_(backend), node_(std::move(node)) {}

    IoStart start(void* buffer, std::size_t length) override;
    bool wait(std::uint32_t milliseconds) override;
    bool collect(std::size_t* bytesRead) override;
    void resetSignal() override { signalled_ = false; }

private:
    // Tries to finish the read before the time-out; false while pending.
    bool tryFinish(std::uint32_t milliseconds);

    LinuxBackend& backend_;
    std::shared_ptr<Node> node_;
    void* buffer_ = nullptr;
    std::size_t length_ = 0;
    bool pending_ = false;
    bool signalled_ = false;
    bool ok_ = false;
    std::size_t bytes_ = 0;
    std::uint32_t error_ = 0;
    int errno_ = 0;
};

class LinuxBackend final : public Backend {
public:
    bool load() override { return true; }
    void unload() override {}

    std::vector<std::string> listInterfaces() override {
        std::vector<std::string> paths;
        for (const hidraw::SysChain& chain : hidraw::deviceTree().hidrawDevices())
            if (const auto info = hidraw::describe(chain))
                paths.push_back(info->path);
        return paths;
    }

    OsHandle open(const std::string& path, bool access, bool overlapped) override {
        const std::string devnode = hidraw::devnodeOf(path);
        const std::size_t slash = devnode.rfind('/');
        const auto chain = hidraw::deviceTree().hidrawDevice(
            slash == std::string::npos ? devnode : devnode.substr(slash + 1));
        const auto info = chain ? hidraw::describe(*chain) : std::nullopt;
        // A node number is reused by the next device plugged in: a path
        // whose ids are not those of the device now behind the node is gone.
        if (!info || info->path != path) {
            failCode(win_error::kFileNotFound);
            return nullptr;
        }
        auto node = std::make_shared<Node>();
        node->info = *info;
        node->closedSignal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (node->closedSignal < 0) {
            failErrno(errno);
            return nullptr;
        }
        std::optional<std::vector<std::uint8_t>> descriptor;
        if (access) {
            hidraw::NodeOps& ops = hidraw::nodeOps();
            node->fd = ops.open(devnode, O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (node->fd < 0) {
                failErrno(-node->fd);
                return nullptr;
            }
            hidraw_devinfo raw{};
            if (const int r = ops.ioctl(node->fd, HIDIOCGRAWINFO, &raw); r < 0) {
                failErrno(-r);
                return nullptr;
            }
            if (std::uint16_t(raw.vendor) != info->vendorId ||
                std::uint16_t(raw.product) != info->productId) {
                failCode(win_error::kFileNotFound);
                return nullptr;
            }
            descriptor = readDescriptor(node->fd);
        } else {
            descriptor = hidraw::deviceTree().reportDescriptor(info->hidSyspath);
        }
        if (descriptor)
            node->layout = parseReportDescriptor(descriptor->data(), descriptor->size());
        node->overlapped = overlapped;
        OsHandle key = node.get();
        std::lock_guard lock(mutex_);
        nodes_.emplace(key, std::move(node));
        return key;
    }

    void close(OsHandle h) override {
        std::shared_ptr<Node> node;
        {
            std::lock_guard lock(mutex_);
            const auto it = nodes_.find(h);
            if (it == nodes_.end())
                return;
            node = std::move(it->second);
            nodes_.erase(it);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(node->closedSignal, &one, sizeof one);
        // The node's files close with its last user.
    }

    // Reads are not queued in the kernel: nothing to cancel. A read waiting
    // on another thread ends when the handle closes.
    void cancelIo(OsHandle) override {}

    bool getAttributes(OsHandle h, Attributes* out) override {
        const auto node = find(h);
        if (!node)
            return false;
        *out = {node->info.vendorId, node->info.productId, node->info.versionNumber};
        return true;
    }

    bool getCaps(OsHandle h, Caps* out) override {
        const auto node = withLayout(h);
        if (!node)
            return false;
        *out = node->layout->caps;
        return true;
    }

    bool hasPreparsedData(OsHandle h) override { return withLayout(h) != nullptr; }

    bool getOutputValueCapReportId(OsHandle h, std::uint8_t* reportId) override {
        const auto node = withLayout(h);
        if (!node)
            return false;
        if (!node->layout->firstOutputValueReportId)
            return failCode(win_error::kInvalidParameter);
        *reportId = *node->layout->firstOutputValueReportId;
        return true;
    }

    bool getSerialNumberString(OsHandle h, wchar_t* buf, unsigned long bytes) override {
        return string(h, &hidraw::InterfaceInfo::serialNumber, buf, bytes);
    }
    bool getManufacturerString(OsHandle h, wchar_t* buf, unsigned long bytes) override {
        return string(h, &hidraw::InterfaceInfo::manufacturer, buf, bytes);
    }
    bool getProductString(OsHandle h, wchar_t* buf, unsigned long bytes) override {
        return string(h, &hidraw::InterfaceInfo::product, buf, bytes);
    }
    // hidraw reaches no string descriptor by index.
    bool getIndexedString(OsHandle h, int, void*, unsigned long) override {
        return find(h) ? failCode(win_error::kInvalidFunction) : false;
    }

    bool setNumInputBuffers(OsHandle h, unsigned long count) override {
        if (!find(h))
            return false;
        // The kernel keeps its own queue per open node; the bounds are
        // Windows'.
        if (count < 2 || count > 512)
            return failCode(win_error::kInvalidParameter);
        return true;
    }

    bool setOutputReport(OsHandle h, const void* data, unsigned long length) override {
        return transfer(h, HIDIOCSOUTPUT(length), const_cast<void*>(data), length);
    }
    bool getInputReport(OsHandle h, void* data, unsigned long length) override {
        return transfer(h, HIDIOCGINPUT(length), data, length);
    }
    bool setFeature(OsHandle h, const void* data, unsigned long length) override {
        return transfer(h, HIDIOCSFEATURE(length), const_cast<void*>(data), length);
    }
    bool getFeature(OsHandle h, void* data, unsigned long length) override {
        return transfer(h, HIDIOCGFEATURE(length), data, length);
    }

    bool flushQueue(OsHandle h) override {
        const auto node = opened(h);
        if (!node)
            return false;
        std::uint8_t scratch[4096];
        for (;;) {
            const ssize_t n = ::read(node->fd, scratch, sizeof scratch);
            if (n > 0 || (n < 0 && errno == EINTR))
                continue;
            if (n == 0)
                return failErrno(ENODEV);
            return errno == EAGAIN || errno == EWOULDBLOCK ? true : failErrno(errno);
        }
    }

    bool readFile(OsHandle h, void* buffer, unsigned long length, unsigned long* bytesRead,
                  std::uint32_t timeoutMs) override {
        if (bytesRead)
            *bytesRead = 0;
        const auto node = opened(h);
        if (!node)
            return false;
        std::size_t n = 0;
        if (!readReport(*node, buffer, length, timeoutMs, &n))
            return false;
        if (bytesRead)
            *bytesRead = static_cast<unsigned long>(n);
        return true;
    }

    bool writeFile(OsHandle h, const void* buffer, unsigned long length,
                   unsigned long* bytesWritten, std::uint32_t) override {
        if (bytesWritten)
            *bytesWritten = 0;
        const auto node = opened(h);
        if (!node)
            return false;
        const std::size_t reportLength = node->layout ? node->layout->caps.outputReportLength : 0;
        if (reportLength == 0)
            return failCode(win_error::kInvalidFunction);
        // Windows takes the collection's full output report length, report
        // id first; so does the kernel. The write returns once the report
        // is sent, bounded by the kernel's own transfer time-out.
        if (length < reportLength || !buffer)
            return failCode(win_error::kInvalidUserBuffer);
        const long n = hidraw::nodeOps().write(node->fd, buffer, reportLength);
        if (n < 0)
            return failErrno(n == -EIO || n == -ENODEV ? ENODEV : int(-n));
        // Part of a report is no report: Windows never reports one sent in
        // part, and the device took something other than what was meant.
        if (std::size_t(n) != reportLength)
            return failCode(win_error::kGenFailure);
        if (bytesWritten)
            *bytesWritten = static_cast<unsigned long>(reportLength);
        return true;
    }

    IoStart startWrite(OsHandle h, const void* buffer, unsigned long length,
                       unsigned long* bytesWritten) override {
        // The kernel completes a hidraw write inside the call: no record
        // outlives it.
        return writeFile(h, buffer, length, bytesWritten, kWaitForever) ? IoStart::kCompleted
                                                                        : IoStart::kFailed;
    }

    std::unique_ptr<AsyncRead> createAsyncRead(OsHandle h) override {
        std::shared_ptr<Node> node;
        {
            std::lock_guard lock(mutex_);
            const auto it = nodes_.find(h);
            if (it != nodes_.end())
                node = it->second;
        }
        return std::make_unique<HidrawRead>(*this, std::move(node));
    }

    wchar_t* formatLastError() override {
        if (t_lastErrno == 0)
            return errorTextFromTable(systemLastError());
        char scratch[256];
        const char* message = ::strerror_r(t_lastErrno, scratch, sizeof scratch);
        const std::size_t n = std::strlen(message);
        auto* out = static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t)));
        if (out) {
            for (std::size_t i = 0; i <= n; ++i)
                out[i] = wchar_t(static_cast<unsigned char>(message[i]));
        }
        return out;
    }
    void freeErrorText(wchar_t* text) override { std::free(text); }
    std::uint32_t lastError() override { return systemLastError(); }
    // Notices come from the watcher's udev monitor (hotplug_linux.cpp).
    void initHotplug() override {}

    // One input report into `buffer` in Windows framing; `*n` the bytes
    // given (the full input report length).
    bool readReport(Node& node, void* buffer, std::size_t length, std::uint32_t timeoutMs,
                    std::size_t* n) {
        const std::size_t reportLength = node.layout ? node.layout->caps.inputReportLength : 0;
        if (reportLength == 0)
            return failCode(win_error::kInvalidFunction);
        if (length < reportLength || !buffer)
            return failCode(win_error::kInvalidUserBuffer);
        const bool numbered = node.layout->numberedReports;
        const bool forever = timeoutMs == kWaitForever;
        const auto deadline = forever ? Clock::time_point::max()
                                      : Clock::now() + std::chrono::milliseconds(timeoutMs);
        auto* out = static_cast<std::uint8_t*>(buffer);
        for (;;) {
            if (waitReadable(node, deadline, forever) != Wait::kReady)
                return false;
            // A device without report ids gives the bare report: it goes
            // behind a zero id.
            std::uint8_t* into = numbered ? out : out + 1;
            const std::size_t room = numbered ? reportLength : reportLength - 1;
            const ssize_t got = ::read(node.fd, into, room);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    continue;  // taken by another reader of the node
                return failErrno(errno == EIO ? ENODEV : errno);
            }
            if (got == 0)  // end of file: the node is gone
                return failErrno(ENODEV);
            if (!numbered)
                out[0] = 0;
            std::memset(into + got, 0, room - std::size_t(got));
            *n = reportLength;
            return true;
        }
    }

private:
    static std::optional<std::vector<std::uint8_t>> readDescriptor(int fd) {
        hidraw::NodeOps& ops = hidraw::nodeOps();
        int size = 0;
        if (ops.ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0 ||
            size > HID_MAX_DESCRIPTOR_SIZE)
            return std::nullopt;
        auto descriptor = std::make_unique<hidraw_report_descriptor>();
        descriptor->size = std::uint32_t(size);
        if (ops.ioctl(fd, HIDIOCGRDESC, descriptor.get()) < 0)
            return std::nullopt;
        return std::vector<std::uint8_t>(descriptor->value, descriptor->value + size);
    }

    std::shared_ptr<Node> find(OsHandle h) {
        std::lock_guard lock(mutex_);
        const auto it = nodes_.find(h);
        if (it == nodes_.end()) {
            failCode(win_error::kInvalidHandle);
            return nullptr;
        }
        return it->second;
    }

    std::shared_ptr<Node> withLayout(OsHandle h) {
        auto node = find(h);
        if (node && !node->layout) {
            failCode(win_error::kInvalidParameter);
            return nullptr;
        }
        return node;
    }

    // A handle opened with access rights.
    std::shared_ptr<Node> opened(OsHandle h) {
        auto node = find(h);
        if (node && node->fd < 0) {
            failCode(win_error::kAccessDenied);
            return nullptr;
        }
        return node;
    }

    bool string(OsHandle h, std::optional<std::wstring> hidraw::InterfaceInfo::*field, wchar_t* buf,
                unsigned long bytes) {
        const auto node = find(h);
        if (!node)
            return false;
        const auto& text = node->info.*field;
        return copyDeviceString(text ? &*text : nullptr, buf, bytes);
    }

    // A control transfer through an ioctl; the buffer holds the report id
    // first, as the kernel and Windows both want it.
    bool transfer(OsHandle h, unsigned long request, void* data, unsigned long length) {
        const auto node = opened(h);
        if (!node)
            return false;
        if (!data || length == 0)
            return failCode(win_error::kInvalidUserBuffer);
        const int r = hidraw::nodeOps().ioctl(node->fd, request, data);
        return r < 0 ? failErrno(-r) : true;
    }

    std::mutex mutex_;
    std::unordered_map<OsHandle, std::shared_ptr<Node>> nodes_;
};

IoStart HidrawRead::start(void* buffer, std::size_t length) {
    if (!node_ || node_->fd < 0) {
        failCode(node_ ? win_error::kAccessDenied : win_error::kInvalidHandle);
        return IoStart::kFailed;
    }
    buffer_ = buffer;
    length_ = length;
    pending_ = true;
    // On a handle without overlapped mode the read completes inside the
    // call, as ReadFile does.
    if (tryFinish(node_->overlapped ? 0 : kWaitForever)) {
        signalled_ = true;
        if (!ok_) {
            t_lastErrno = errno_;
            setSystemLastError(error_);
            return IoStart::kFailed;
        }
        return IoStart::kCompleted;
    }
    failCode(win_error::kIoPending);
    return IoStart::kPending;
}

bool HidrawRead::wait(std::uint32_t milliseconds) {
    if (pending_ && tryFinish(milliseconds))
        signalled_ = true;
    if (!signalled_)
        return false;
    signalled_ = false;  // auto-reset
    return true;
}

bool HidrawRead::collect(std::size_t* bytesRead) {
    if (pending_)
        tryFinish(kWaitForever);
    if (bytesRead)
        *bytesRead = ok_ ? bytes_ : 0;
    if (!ok_) {
        t_lastErrno = errno_;
        setSystemLastError(error_);
    }
    return ok_;
}

bool HidrawRead::tryFinish(std::uint32_t milliseconds) {
    std::size_t n = 0;
    ok_ = backend_.readReport(*node_, buffer_, length_, milliseconds, &n);
    if (!ok_ && systemLastError() == win_error::kTimeout)
        return false;
    pending_ = false;
    bytes_ = ok_ ? n : 0;
    error_ = ok_ ? 0 : systemLastError();
    errno_ = ok_ ? 0 : t_lastErrno;
    return true;
}

}  // namespace

Backend& osBackend() {
    static LinuxBackend* const instance = new LinuxBackend();
    return *instance;
}

}  // namespace kvtapp::hid
