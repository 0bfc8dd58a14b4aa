/*
 * Presents simulated devices to the Linux kernel through /dev/uhid. Plugging one opens its own
 * descriptor, announces the device with UHID_CREATE2 and starts a reader thread. That thread takes
 * the kernel's events, hands writes and report requests to the DeviceBehaviour and writes the
 * replies back on the same descriptor, while input reports arrive through queueInput. The bus
 * keeps the devices by path under its mutex; unplugging takes a device out of the map first and
 * stops it afterwards, without the mutex.
 */
#include "devsim/uhid_bus.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "devsim/report_descriptor.h"
#include "kernel_bus.h"

namespace devsim {

namespace {

using kvtapp::hid::DeviceBehaviour;
using kvtapp::hid::VirtualDeviceSpec;

bool send(int fd, const uhid_event& event) {
    return ::write(fd, &event, sizeof event) == ssize_t(sizeof event);
}

class UhidDevice final : public KernelDevice {
public:
    UhidDevice(VirtualDeviceSpec spec, std::shared_ptr<DeviceBehaviour> behaviour, std::string path,
               std::function<void(const std::string&)> unplugMe)
        : KernelDevice(std::move(path), std::move(unplugMe)),
          spec_(std::move(spec)),
          behaviour_(std::move(behaviour)) {}

    ~UhidDevice() override { stop(); }

    bool create() {
        fd_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
        if (fd_ < 0)
            return false;
        // On the heap because of its size: the event has room for a report descriptor of 4 KB.
        auto event = std::make_unique<uhid_event>();
        std::memset(event.get(), 0, sizeof *event);
        event->type = UHID_CREATE2;
        auto& c = event->u.create2;
        const std::string name = kernelText(spec_.manufacturer) + " " + kernelText(spec_.product);
        // The event was zeroed, so stopping one byte short keeps the final zero when a long name
        // is cut.
        std::strncpy(reinterpret_cast<char*>(c.name), name.c_str(), sizeof c.name - 1);
        std::strncpy(reinterpret_cast<char*>(c.phys), "devsim", sizeof c.phys - 1);
        std::strncpy(reinterpret_cast<char*>(c.uniq), kernelText(spec_.serialNumber).c_str(),
                     sizeof c.uniq - 1);
        const auto descriptor = reportDescriptorFor(spec_);
        c.rd_size = std::uint16_t(descriptor.size());
        std::memcpy(c.rd_data, descriptor.data(), descriptor.size());
        c.bus = 0x03;  // BUS_USB: the udev rules match on it
        c.vendor = spec_.vendorId;
        c.product = spec_.productId;
        c.version = spec_.versionNumber;
        if (!send(fd_, *event)) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        // Started last: serve needs the open descriptor and a device the kernel has accepted.
        reader_ = std::thread([this] { serve(); });
        return true;
    }

    // May run twice, on unplug and again in the destructor; the second time there is nothing left
    // to join or close. On the reader's own thread it detaches, as a thread cannot join itself.
    void stop() {
        stopping_ = true;
        if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id())
            reader_.join();
        else if (reader_.joinable())
            reader_.detach();
        if (fd_ >= 0) {
            uhid_event event{};
            event.type = UHID_DESTROY;
            send(fd_, event);
            ::close(fd_);
            fd_ = -1;
        }
        gone_ = true;
    }

    void queueInput(std::vector<std::uint8_t> report) override {
        // The test for an empty report also keeps the subtraction of skip below from wrapping
        // round.
        if (report.empty() || gone_)
            return;
        // The wire carries no id for a device that numbers no reports.
        const std::size_t skip = spec_.outputValueCapReportId == 0 ? 1 : 0;
        uhid_event event{};
        event.type = UHID_INPUT2;
        const std::size_t n = std::min<std::size_t>(report.size() - skip, UHID_DATA_MAX);
        event.u.input2.size = std::uint16_t(n);
        std::memcpy(event.u.input2.data, report.data() + skip, n);
        send(fd_, event);
    }

private:
    void serve() {
        auto event = std::make_unique<uhid_event>();
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            // The time-out lets the loop see stopping_ within about 50 ms when the kernel sends
            // nothing.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            std::memset(event.get(), 0, sizeof *event);
            if (::read(fd_, event.get(), sizeof *event) <= 0)
                continue;
            handle(*event);
            // Asked after the event is handled, so that its reply is written before the device
            // goes.
            if (leaveIfAsked())
                return;
        }
    }

    void handle(const uhid_event& event) {
        switch (event.type) {
            case UHID_OUTPUT: {
                // The kernel passes the report id first (0 when none); should
                // it have dropped a zero id, it goes back in front.
                std::vector<std::uint8_t> framed(event.u.output.data,
                                                 event.u.output.data + event.u.output.size);
                // For an output length of 65, a write that arrives as 64 bytes gets its 0 back and
                // is 65 again.
                if (spec_.outputValueCapReportId == 0 &&
                    framed.size() + 1 == spec_.outputReportLength)
                    framed.insert(framed.begin(), 0);
                behaviour_->onWrite(framed.data(), framed.size(), *this);
                break;
            }
            case UHID_GET_REPORT: {
                uhid_event reply{};
                reply.type = UHID_GET_REPORT_REPLY;
                // The kernel matches a reply to the waiting request by this id.
                reply.u.get_report_reply.id = event.u.get_report.id;
                const std::size_t length = event.u.get_report.rtype == UHID_FEATURE_REPORT
                                               ? spec_.featureReportLength
                                               : spec_.inputReportLength;
                std::uint8_t* data = reply.u.get_report_reply.data;
                data[0] = event.u.get_report.rnum;
                // A device without reports of this kind has length 0; the request then fails with
                // EIO and the behaviour is not asked.
                const bool ok =
                    length > 0 && (event.u.get_report.rtype == UHID_FEATURE_REPORT
                                       ? behaviour_->onGetFeature(data, length, *this)
                                       : behaviour_->onGetInputReport(data, length, *this));
                reply.u.get_report_reply.err = ok ? 0 : EIO;
                reply.u.get_report_reply.size = ok ? std::uint16_t(length) : 0;
                send(fd_, reply);
                break;
            }
            case UHID_SET_REPORT: {
                const auto& r = event.u.set_report;
                const bool ok = r.rtype == UHID_FEATURE_REPORT
                                    ? behaviour_->onSetFeature(r.data, r.size, *this)
                                    : behaviour_->onSetOutputReport(r.data, r.size, *this);
                uhid_event reply{};
                reply.type = UHID_SET_REPORT_REPLY;
                reply.u.set_report_reply.id = r.id;
                reply.u.set_report_reply.err = ok ? 0 : EIO;
                send(fd_, reply);
                break;
            }
            default:
                break;  // start, stop, open, close
        }
    }

    const VirtualDeviceSpec spec_;
    const std::shared_ptr<DeviceBehaviour> behaviour_;
    int fd_ = -1;
    std::thread reader_;
    std::atomic<bool> stopping_{false};
};

class UhidBus final : public KernelBus<std::shared_ptr<UhidDevice>> {
public:
    // The running number keeps the paths of equal devices apart: the first device plugged, with
    // ids 1234 and 5678, becomes uhid#vid_1234&pid_5678#1. A path in the spec is not used, so a
    // device plugged again gets a new one.
    std::string plug(VirtualDeviceSpec spec, std::shared_ptr<DeviceBehaviour> behaviour) override {
        char text[48];
        std::snprintf(text, sizeof text, "uhid#vid_%04x&pid_%04x#%d", unsigned(spec.vendorId),
                      unsigned(spec.productId), ++count_);
        const std::string path = text;
        auto device = std::make_shared<UhidDevice>(std::move(spec), std::move(behaviour), path,
                                                   [this](const std::string& p) { unplug(p); });
        if (!device->create())
            return {};
        std::lock_guard lock(mutex_);
        devices_[path] = std::move(device);
        return path;
    }

    bool unplug(const std::string& path) override {
        std::shared_ptr<UhidDevice> device;
        {
            std::lock_guard lock(mutex_);
            const auto it = devices_.find(path);
            if (it == devices_.end())
                return false;
            // Out of the map before it is stopped, so a second unplug of the same path returns
            // false.
            device = std::move(it->second);
            devices_.erase(it);
        }
        // Without the mutex: stop joins the reader, which may itself be waiting for the mutex in
        // an unplug of its own.
        device->stop();
        return true;
    }

    // Done here, while this class's unplug can still be called; in the base destructor it no
    // longer could.
    ~UhidBus() { unplugAll(); }

private:
    // Atomic because plug counts before it takes the mutex.
    std::atomic<int> count_{0};
};

}  // namespace

std::unique_ptr<kvtapp::hid::VirtualBus, void (*)(kvtapp::hid::VirtualBus*)> openUhidBus() {
    auto destroy = [](kvtapp::hid::VirtualBus* bus) { delete static_cast<UhidBus*>(bus); };
    // Tests the node's presence and access rights up front; plug opens it anew for each device and
    // returns an empty path if that fails.
    if (::access("/dev/uhid", R_OK | W_OK) != 0)
        return {nullptr, destroy};
    return {new UhidBus(), destroy};
}

}  // namespace devsim
