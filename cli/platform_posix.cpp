#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform.h"
#include "usb_flags.h"

namespace tervane::flash::platform {

bool isTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

int terminalColumns(std::FILE* stream) {
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    if (const char* columns = std::getenv("COLUMNS")) {
        const int value = std::atoi(columns);
        if (value > 0)
            return value;
    }
    return 80;
}

void watchInterrupts(void (*handler)(int exitCode, bool urgent)) {
    // A full disk's cousin: a write past the limit fails with EFBIG, which
    // the writer handles, instead of killing the process after a flash.
    ::signal(SIGXFSZ, SIG_IGN);
    // Blocked here, and so in every thread started later; the watcher takes
    // each one as it comes, outside any signal handler.
    sigset_t watched;
    sigemptyset(&watched);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&watched, signal);
    }
    if (::pthread_sigmask(SIG_BLOCK, &watched, nullptr) != 0)
        return;
    std::thread([watched, handler] {
        for (;;) {
            int signal = 0;
            if (::sigwait(&watched, &signal) == 0)
                handler(128 + signal, false);
        }
    }).detach();
}

void setEnvironment(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

void ignoreBrokenPipes() {
    ::signal(SIGPIPE, SIG_IGN);
}

// The library hears of simulated devices from the virtual bus, and of real
// ones without any window.
void* createDeviceWindow() {
    return nullptr;
}

void pumpMessages() {}

UsbFlagsOutcome resetUsbFlags() {
    registry::resetUsbFlags();
    return {0, "There are no USB flags to reset on this platform."};
}

struct WakeSignal::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;  // guarded by mutex
};

WakeSignal::WakeSignal() : state_(std::make_unique<State>()) {}
WakeSignal::~WakeSignal() = default;

void WakeSignal::set() {
    {
        std::lock_guard lock(state_->mutex);
        state_->set = true;
    }
    state_->changed.notify_one();
}

void WakeSignal::wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_until(lock, deadline, [this] { return state_->set; });
    state_->set = false;
}

}  // namespace tervane::flash::platform
