// Builds without the test hook (TERVANE_PAGE_STATE_HOOK off, as shipped): the
// page never reports its state.
#include "bridge.h"

namespace tervane::window {

std::string pageStateFileFromEnvironment() {
    return {};
}

}  // namespace tervane::window
