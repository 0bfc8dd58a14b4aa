/*
 * Keeps one process-wide set of waits that is created on first use and never destroyed.
 */
#include "manager/timing.h"

namespace kvtapp::manager {

Timings& timings() {
    static Timings* const t = new Timings;  // read by detached threads until exit
    return *t;
}

void resetTimings() {
    const Timings defaults;
    Timings& t = timings();
    // Atomic members rule out assigning the whole struct, so a new field needs its own line here.
    t.updateSearchMs = defaults.updateSearchMs.load();
    t.pluggedInDelayMs = defaults.pluggedInDelayMs.load();
    t.initialAnnounceDelayMs = defaults.initialAnnounceDelayMs.load();
    t.endOfRunPauseMs = defaults.endOfRunPauseMs.load();
    t.downloadIoTimeoutMs = defaults.downloadIoTimeoutMs.load();
    t.deviceInfoTimeoutMs = defaults.deviceInfoTimeoutMs.load();
}

}  // namespace kvtapp::manager
