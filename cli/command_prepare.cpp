#include <cstdio>

#include "commands.h"
#include "exit_codes.h"
#include "platform.h"

namespace tervane::flash {

int runPrepare() {
    if (!platform::hasUsbFlags()) {
        std::printf("There are no USB flags to reset on this platform.\n");
        return kExitSuccess;
    }
    // Returns here only in an elevated process, or when elevation was
    // refused; each failure is logged on standard error.
    platform::resetUsbFlags();
    std::printf("USB flags reset.\n");
    return kExitSuccess;
}

}  // namespace tervane::flash
