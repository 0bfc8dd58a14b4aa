// Chooses the process's backend once: the virtual bus when KVTAPP_SIMULATE is
// set (or a test asked for it first), else the OS backend; with
// TERVANE_RECORD=FILE, a recorder over it writes the device traffic to FILE.
#include <atomic>
#include <cstdlib>
#include <string>

#include "hid/backends.h"
#include "hid/recorder.h"

namespace kvtapp::hid {

namespace {

std::atomic<bool> g_virtualForTests{false};

#ifndef TERVANE_VERSION
#define TERVANE_VERSION "unknown"
#endif

bool virtualChosen() {
    return g_virtualForTests.load() || std::getenv("KVTAPP_SIMULATE") != nullptr;
}

Backend& choose() {
    Backend& chosen = virtualChosen() ? virtualBackend() : osBackend();
    const char* file = std::getenv("TERVANE_RECORD");
    if (file == nullptr || *file == '\0')
        return chosen;
    // The scenario's devices (not its options, which may name folders).
    const std::string simulate =
        std::getenv("KVTAPP_SIMULATE") ? std::getenv("KVTAPP_SIMULATE") : "";
    std::string madeBy = "KVTApp " TERVANE_VERSION;
    if (simulate.empty())
        madeBy += ", real devices";
    else if (simulate.rfind("replay:", 0) == 0)
        madeBy += ", replay of a recording";
    else
        madeBy += ", simulated devices " + simulate.substr(0, simulate.find(';'));
    Backend* recorder =
        recordingBackend(chosen, file, madeBy, &chosen == &virtualBackend() ? "virtual" : "os");
    return recorder ? *recorder : chosen;
}

}  // namespace

Backend& backend() {
    static Backend& chosen = choose();
    return chosen;
}

bool usingVirtualBus() {
    static const bool chosen = (backend(), virtualChosen());
    return chosen;
}

void selectVirtualBusForTests() {
    g_virtualForTests.store(true);
}

}  // namespace kvtapp::hid
