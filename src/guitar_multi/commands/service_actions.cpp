#include "service_actions.h"

#include "monitor.h"
#include "upgrade.h"
#include "usb_flags.h"

namespace tervane::guitar_multi {

commands::Actions serviceActions() {
    return commands::Actions{
        [](const shell::ShellRef& window) { firmware::monitorStart(window); },
        [](const shell::ShellRef& window) { firmware::monitorStop(window); },
        [](shell::ShellRef window) { firmware::firmwareUpgrade(window); },
        [] { registry::resetUsbFlags(); },
    };
}

}  // namespace tervane::guitar_multi
