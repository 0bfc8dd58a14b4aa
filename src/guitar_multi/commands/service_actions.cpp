/*
 * Builds the page's set of commands by wrapping each service function in a lambda that captures
 * nothing, so the returned value holds no state and every call yields equivalent actions.
 */
#include "service_actions.h"

#include "monitor.h"
#include "upgrade.h"
#include "usb_flags.h"

namespace tervane::guitar_multi {

commands::Actions serviceActions() {
    return commands::Actions{
        [](const shell::ShellRef& window) { firmware::monitorStart(window); },
        [](const shell::ShellRef& window) { firmware::monitorStop(window); },
        commands::UpgradeRun{[](shell::ShellRef window, std::string_view kind) {
            firmware::firmwareUpgrade(window, kind);
        }},
        [] { registry::resetUsbFlags(); },
    };
}

}  // namespace tervane::guitar_multi
