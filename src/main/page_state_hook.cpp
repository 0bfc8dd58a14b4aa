// Test builds only (TERVANE_PAGE_STATE_HOOK): the page's state goes to the
// file the test names. A shipped program must not truncate and write any file
// an environment variable names, so this file is left out of it.
#include <cstdlib>

#include "bridge.h"

namespace tervane::window {

std::string pageStateFileFromEnvironment() {
    const char* value = std::getenv("TERVANE_PAGE_STATE_FILE");
    return value ? std::string(value) : std::string();
}

}  // namespace tervane::window
