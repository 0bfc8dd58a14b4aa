/*
 * Decides, under one mutex, whether a stop request ends the program or only warns, from the
 * writing state and the time of the last warning.
 */
#include "interrupt.h"

namespace tervane::flash {

void InterruptGuard::setWriting(bool writing) {
    std::lock_guard<std::mutex> lock(mutex_);
    writing_ = writing;
    // A warning given before the change confirms nothing after it.
    warnedAt_.reset();
}

bool InterruptGuard::writing() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writing_;
}

InterruptGuard::Action InterruptGuard::onInterrupt(Clock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A request exactly 3 s after the warning still stops; a later one warns again and starts a
    // new window.
    if (!writing_ || (warnedAt_ && at - *warnedAt_ <= kConfirmWindow))
        return Action::stop;
    warnedAt_ = at;
    return Action::warn;
}

}  // namespace tervane::flash
