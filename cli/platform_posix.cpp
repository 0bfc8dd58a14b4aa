#include <unistd.h>

#include <cstdlib>

#include "platform.h"
#include "usb_flags.h"

namespace tervane::flash::platform {

bool isTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

void setEnvironment(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

// The library hears of simulated devices from the virtual bus, and of real
// ones without any window.
void* createDeviceWindow() {
    return nullptr;
}

void pumpMessages() {}

bool hasUsbFlags() {
    return false;
}

int resetUsbFlags() {
    registry::resetUsbFlags();
    return 0;
}

}  // namespace tervane::flash::platform
