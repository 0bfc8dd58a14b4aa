// Linux notices: hidraw nodes coming and going, from a udev monitor read on
// a thread of its own, in the order udev reports them.
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "hid/backend.h"
#include "hid/hidraw_system.h"
#include "manager/hotplug.h"
#include "module/module.h"

namespace kvtapp::manager::platform {
namespace {

std::atomic<bool> g_monitorRunning{false};

void noticeThread(const std::shared_ptr<hid::hidraw::TreeMonitor>& monitor) {
    nameThisThread("kvt-udev");
    pollfd waiting{monitor->fd(), POLLIN, 0};
    for (;;) {
        if (::poll(&waiting, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        const auto notice = monitor->receive();
        if (!notice)
            continue;
        const auto path = hid::hidraw::interfacePath(notice->syspath, notice->devnode);
        if (!path)
            continue;
        try {
            // With the terminating zero a Windows notice carries.
            std::string name = *path + '\0';
            if (notice->arrived)
                onDeviceArrival(std::move(name));
            else
                onDeviceRemoval(std::move(name));
        } catch (...) {
            // A notice that cannot be handled is lost, as one the window
            // never received.
        }
    }
    g_monitorRunning = false;
}

}  // namespace

// Simulated devices announce themselves on the virtual bus instead.
void startNotices(void*) {
    if (hid::usingVirtualBus())
        return;
    std::shared_ptr<hid::hidraw::TreeMonitor> monitor = hid::hidraw::deviceTree().openMonitor();
    if (!monitor)
        return;  // no notices: devices are still found at start-up
    startDetachedThread([monitor] { noticeThread(monitor); });
    g_monitorRunning = true;
}

bool noticesRunning() {
    return g_monitorRunning.load();
}

}  // namespace kvtapp::manager::platform
