#include "interrupt.h"

#include <cstdio>

#include "exit_codes.h"
#include "platform.h"
#include "run_outcome.h"
#include "session.h"

namespace tervane::flash {
namespace {

std::mutex g_noticeMutex;
std::function<void(const std::string&)> g_notice;

void onInterrupt() {
    if (interruptGuard().onInterrupt(Clock::now()) == InterruptGuard::Action::warn) {
        std::function<void(const std::string&)> notice;
        {
            std::lock_guard<std::mutex> lock(g_noticeMutex);
            notice = g_notice;
        }
        if (notice) {
            notice(kInterruptWarning);
        } else {
            std::fprintf(stderr, "%s\n", kInterruptWarning);
            std::fflush(stderr);
        }
        return;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "\nStopped.\n");
    if (interruptGuard().writing())
        std::fprintf(stderr, "%s\n", kAfterFailure);
    finish(kExitInterrupted);
}

}  // namespace

InterruptGuard& interruptGuard() {
    static InterruptGuard* const guard = new InterruptGuard;  // used until _Exit
    return *guard;
}

void setInterruptNotice(std::function<void(const std::string&)> notice) {
    std::lock_guard<std::mutex> lock(g_noticeMutex);
    g_notice = std::move(notice);
}

void watchInterrupts() {
    platform::watchInterrupts(&onInterrupt);
}

}  // namespace tervane::flash
