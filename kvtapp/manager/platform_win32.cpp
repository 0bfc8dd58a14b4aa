#include <windows.h>
// windows.h first: mmsystem.h builds on its types.
#include <mmsystem.h>

#include "manager/platform.h"

namespace kvtapp::manager {
namespace {

constexpr UINT kPeriodMs = 1;

// Windows 11 may drop the timer resolution of a process none of whose
// windows can be seen (the updater minimised during a run). `keep` asks it to
// honour the request regardless; without it the system decides again.
// SetProcessInformation exists from Windows 8; before 11 the request is
// honoured anyway, so a missing function or a refusal changes nothing.
void keepResolutionWhenHidden(bool keep) {
    using SetProcessInformationFn = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
    static const auto setProcessInformation =
        reinterpret_cast<SetProcessInformationFn>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetProcessInformation")));
    if (!setProcessInformation)
        return;
    PROCESS_POWER_THROTTLING_STATE state{};
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    state.ControlMask = keep ? PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION : 0;
    state.StateMask = 0;
    setProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state);
}

}  // namespace

PreciseTimerScope::PreciseTimerScope() {
    active_ = timeBeginPeriod(kPeriodMs) == TIMERR_NOERROR;
    if (active_)
        keepResolutionWhenHidden(true);
}

PreciseTimerScope::~PreciseTimerScope() {
    if (!active_)
        return;
    keepResolutionWhenHidden(false);
    timeEndPeriod(kPeriodMs);
}

}  // namespace kvtapp::manager
