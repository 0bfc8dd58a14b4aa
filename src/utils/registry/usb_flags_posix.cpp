/*
 * Gives platforms without these flags a reset that only logs and returns.
 */
#include "logger.h"
#include "usb_flags.h"

namespace tervane::registry {

void resetUsbFlags() {
    logging::Logger("ui::utils::registry").debug("No USB flags to clear on this platform");
}

}  // namespace tervane::registry
