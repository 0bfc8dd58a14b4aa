// What an update run needs from the operating system beyond the HID layer.
#pragma once

namespace kvtapp::manager {

// Makes short sleeps precise for as long as it lives. An update run pauses
// about 1 ms between each command and its answer, and a few ms elsewhere;
// with Windows' default 15.6 ms timer tick each such pause would last a whole
// tick, several times the wire's own time. Windows: the process's timer
// resolution at 1 ms (and kept there while its windows are hidden or
// minimised), restored when the scope ends. Elsewhere sleeps are precise
// already and this does nothing.
class PreciseTimerScope {
public:
    PreciseTimerScope();
    ~PreciseTimerScope();
    PreciseTimerScope(const PreciseTimerScope&) = delete;
    PreciseTimerScope& operator=(const PreciseTimerScope&) = delete;

private:
    bool active_ = false;
};

}  // namespace kvtapp::manager
