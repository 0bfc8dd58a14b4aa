// The device lock the window holds for the life of the process, until the
// program lets go of it on its way out (one_window.h).
#include <memory>
#include <utility>

#include "device_lock.h"
#include "logger.h"
#include "one_window.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tervane::window {
namespace {

const logging::Logger kLog("ui::shell");

device_lock::DeviceLock* g_lock = nullptr;
#ifdef _WIN32
// A mutex is let go of only by the thread that holds it.
DWORD g_lockThread = 0;
#endif

}  // namespace

device_lock::DeviceLock& holdTheDevices() {
    if (!g_lock) {
        g_lock = new device_lock::DeviceLock("tervane-updater");
#ifdef _WIN32
        g_lockThread = GetCurrentThreadId();
#endif
    }
    return *g_lock;
}

void releaseTheDevices() {
    if (!g_lock)
        return;
#ifdef _WIN32
    if (GetCurrentThreadId() != g_lockThread) {
        kLog.info("device lock kept: asked to let go of it from another thread");
        return;
    }
#endif
    delete std::exchange(g_lock, nullptr);
}

}  // namespace tervane::window
