#include <cstdio>

#include "commands.h"
#include "exit_codes.h"
#include "platform.h"

namespace tervane::flash {

int runPrepare() {
    // Each key that cannot be deleted is logged on standard error; a key
    // that is not there is no failure of the command.
    const int code = platform::resetUsbFlags();
    if (!platform::hasUsbFlags()) {
        std::printf("There are no USB flags to reset on this platform.\n");
        return kExitSuccess;
    }
    std::printf(code == kExitSuccess ? "USB flags reset.\n" : "USB flags not reset.\n");
    return code == kExitSuccess ? kExitSuccess : kExitUpdateFailed;
}

}  // namespace tervane::flash
