#include "interrupt.h"

#include <cstdio>

#include "exit_codes.h"
#include "platform.h"
#include "progress_view.h"
#include "run_outcome.h"
#include "session.h"
#include "upgrade.h"

namespace tervane::flash {
namespace {

void onInterrupt(int exitCode, bool urgent) {
    if (!urgent && interruptGuard().onInterrupt(Clock::now()) == InterruptGuard::Action::warn) {
        printLine(stderr, exitCode == kExitInterrupted ? kInterruptWarning : kSignalWarning);
        return;
    }
    // The run the library was asked for, cut short, keeps its line.
    firmware::recordStoppedRun();
    // The bar's last frame says the run was stopped; without a bar, the
    // line starts below the terminal's echo of the Ctrl-C.
    const std::shared_ptr<ProgressView> view = shownProgress();
    const bool barEnded = view && view->end("stopped");
    std::fflush(stdout);
    std::fprintf(stderr, barEnded ? "Stopped.\n" : "\nStopped.\n");
    if (interruptGuard().writing())
        std::fprintf(stderr, "%s\n", kAfterFailure);
    finish(exitCode);
}

}  // namespace

InterruptGuard& interruptGuard() {
    static InterruptGuard* const guard = new InterruptGuard;  // used until _Exit
    return *guard;
}

void watchInterrupts() {
    platform::watchInterrupts(&onInterrupt);
}

}  // namespace tervane::flash
