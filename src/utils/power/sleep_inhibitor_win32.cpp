// A power request keeps the system out of sleep while it is set; where power
// requests are missing, the thread's execution state does the same. Neither
// stops a shutdown: the window's own answer to the shutdown question does.
#include <windows.h>

#include <string>

#include "logger.h"
#include "power_request_win32.h"
#include "sleep_inhibitor.h"

namespace tervane::power {
namespace {

const logging::Logger kLog("ui::power");

template <typename Fn>
Fn resolve(HMODULE kernel, const char* name) {
    // The step through void* allows a cast between unrelated function pointer types. A name the
    // system lacks gives null, which the constructor checks for before calling.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, name)));
}

PowerRequestApi systemApi() {
    PowerRequestApi api;
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    api.create = resolve<decltype(api.create)>(kernel, "PowerCreateRequest");
    api.set = resolve<decltype(api.set)>(kernel, "PowerSetRequest");
    api.clear = resolve<decltype(api.clear)>(kernel, "PowerClearRequest");
    api.close = &CloseHandle;
    api.executionState = &SetThreadExecutionState;
    return api;
}

}  // namespace

// Built on the first call and handed out by reference, so entries can be replaced; an inhibitor
// copies the table when constructed, and later changes do not reach it.
PowerRequestApi& powerRequestApi() {
    static PowerRequestApi api = systemApi();
    return api;
}

struct SleepInhibitor::Held {
    PowerRequestApi api;
    HANDLE request = nullptr;
    bool executionState = false;

    ~Held() {
        if (request != nullptr) {
            api.clear(request, PowerRequestSystemRequired);
            api.close(request);
        }
        // ES_CONTINUOUS alone drops the earlier ES_SYSTEM_REQUIRED. This state belongs to a
        // thread, so the inhibitor must be destroyed on the thread that built it.
        if (executionState)
            api.executionState(ES_CONTINUOUS);
    }
};

SleepInhibitor::SleepInhibitor() : held_(std::make_unique<Held>()) {
    Held& held = *held_;
    held.api = powerRequestApi();
    // Widens char by char, which suits ASCII text only; the - 1 leaves out the terminator.
    std::wstring why(kInhibitorWhy, kInhibitorWhy + sizeof kInhibitorWhy - 1);
    DWORD requestError = 0;
    if (held.api.create != nullptr && held.api.set != nullptr && held.api.clear != nullptr) {
        REASON_CONTEXT reason{};
        reason.Version = POWER_REQUEST_CONTEXT_VERSION;
        reason.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
        reason.Reason.SimpleReasonString = why.data();
        HANDLE request = held.api.create(&reason);
        if (request == INVALID_HANDLE_VALUE || request == nullptr) {
            requestError = GetLastError();
        } else if (!held.api.set(request, PowerRequestSystemRequired)) {
            // Read before the close, which could overwrite the thread's last error.
            requestError = GetLastError();
            held.api.close(request);
        } else {
            held.request = request;
            holder_ = "power request";
        }
    }
    // Reached when the functions are missing (requestError stays 0) and also when create or set
    // failed. The call returns the previous state, or 0 on refusal.
    if (holder_.empty() && held.api.executionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0) {
        held.executionState = true;
        holder_ = "execution state";
    }
    if (holder_.empty()) {
        kLog.debug("Nothing holds off sleep during this update: power request error " +
                   std::to_string(requestError) + ", execution state refused");
    } else {
        kLog.debug("Sleep held off for this update", {{"by", holder_}});
    }
}

// Defaulted here, where Held is complete: unique_ptr needs the full type to delete it.
SleepInhibitor::~SleepInhibitor() = default;

}  // namespace tervane::power
