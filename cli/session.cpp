#include "session.h"

#include <cstdio>
#include <cstdlib>

#include "catalog.h"
#include "json_lines.h"
#include "platform.h"
#include "service_actions.h"
#include "simulation.h"
#include "vendor_library.h"

namespace tervane::flash {

Session::Session(const LibraryLogOptions& log) : actions_(guitar_multi::serviceActions()) {
    // The simulation must be in place before the library is loaded, and the
    // library's log routed before the first manager can report anything.
    firmware::applySimulationFromEnvironment();
    kvt::vendorLibrary();
    routeLibraryLog(log);
    shell_ = std::make_shared<TerminalShell>(platform::createDeviceWindow());
    actions_.monitorStart(shell_);
}

int simulatedVariant() {
    const char* simulate = std::getenv("TERVANE_SIMULATE");
    if (simulate == nullptr)
        return -1;
    const std::string_view text(simulate);
    const firmware::Variant* v = firmware::findVariant(text.substr(0, text.find(';')));
    return v ? v->index : -1;
}

void finish(int code) {
    if (jsonOutput())
        printJsonResult(code);
    std::fflush(stdout);
    if (!flushLogFile("tervane-flash: exit code " + std::to_string(code), std::chrono::seconds(3)))
        std::fprintf(stderr, "tervane-flash: the log file was not written completely\n");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace tervane::flash
