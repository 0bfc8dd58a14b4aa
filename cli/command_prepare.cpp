#include <cstdio>

#include "commands.h"
#include "platform.h"

namespace tervane::flash {

int runPrepare(const std::string& reportFile) {
    const platform::UsbFlagsOutcome outcome = platform::resetUsbFlags();
    std::printf("%s\n", outcome.line.c_str());
    // An elevated copy runs in a console of its own, which closes with it:
    // the copy that started it shows this line.
    if (!reportFile.empty()) {
        if (std::FILE* report = std::fopen(reportFile.c_str(), "w")) {
            std::fprintf(report, "%s\n", outcome.line.c_str());
            std::fclose(report);
        }
    }
    return outcome.code;
}

}  // namespace tervane::flash
