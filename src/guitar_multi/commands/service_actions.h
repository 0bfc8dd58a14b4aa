// The real service operations behind the page's commands: the device monitor
// and the upgrade run of the firmware service, and the USB flags reset.
#pragma once

#include "command_handler.h"

namespace tervane::guitar_multi {

commands::Actions serviceActions();

}  // namespace tervane::guitar_multi
