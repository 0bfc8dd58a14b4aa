/*
 * Keeps the error code in thread-local storage, so threads never overwrite each other's.
 */
#include "hid/os_error.h"

namespace kvtapp::hid {

namespace {
thread_local std::uint32_t t_lastError = 0;
}

void setSystemLastError(std::uint32_t code) {
    t_lastError = code;
}

std::uint32_t systemLastError() {
    return t_lastError;
}

}  // namespace kvtapp::hid
