// Chooses the process's backend once: the virtual bus when KVTAPP_SIMULATE is
// set (or a test asked for it first), else the OS backend.
#include <atomic>
#include <cstdlib>

#include "hid/backends.h"

namespace kvtapp::hid {

namespace {

std::atomic<bool> g_virtualForTests{false};

Backend& choose() {
    if (g_virtualForTests.load() || std::getenv("KVTAPP_SIMULATE") != nullptr)
        return virtualBackend();
    return osBackend();
}

}  // namespace

Backend& backend() {
    static Backend& chosen = choose();
    return chosen;
}

bool usingVirtualBus() {
    return &backend() == &virtualBackend();
}

void selectVirtualBusForTests() {
    g_virtualForTests.store(true);
}

}  // namespace kvtapp::hid
