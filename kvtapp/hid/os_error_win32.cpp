/*
 * Forwards both calls to the system's per-thread error, keeping no copy.
 */
#include <windows.h>

#include "hid/os_error.h"

namespace kvtapp::hid {

void setSystemLastError(std::uint32_t code) {
    SetLastError(code);
}

std::uint32_t systemLastError() {
    return GetLastError();
}

}  // namespace kvtapp::hid
