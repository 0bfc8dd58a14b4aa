// The Windows calls the sleep inhibitor makes, as a table: the system's are
// resolved from kernel32 at run time (power requests are missing before
// Windows 7), and tests put their own in its place.
#pragma once

#include <windows.h>

namespace tervane::power {

struct PowerRequestApi {
    HANDLE(WINAPI* create)(PREASON_CONTEXT) = nullptr;
    BOOL(WINAPI* set)(HANDLE, POWER_REQUEST_TYPE) = nullptr;
    BOOL(WINAPI* clear)(HANDLE, POWER_REQUEST_TYPE) = nullptr;
    BOOL(WINAPI* close)(HANDLE) = nullptr;
    EXECUTION_STATE(WINAPI* executionState)(EXECUTION_STATE) = nullptr;
};

// The table the inhibitor uses; filled from kernel32 on first use.
PowerRequestApi& powerRequestApi();

}  // namespace tervane::power
