// The backend implementations behind backend() (backend_select.cpp): one OS
// backend per platform file (backend_win32.cpp, backend_linux.cpp) and the
// virtual bus (backend_virtual.cpp). Each lives as long as the process.
#pragma once

#include "hid/backend.h"

namespace kvtapp::hid {

Backend& osBackend();
Backend& virtualBackend();

}  // namespace kvtapp::hid
