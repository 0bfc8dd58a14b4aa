// What the update library's fuzz targets share: the virtual bus chosen before
// anything opens a device, short product waits, managers that ignore their
// events, and a bounded wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "hid/backend.h"
#include "kvtapp/hid.h"
#include "kvtapp/manager.h"
#include "manager/hid_manager.h"
#include "manager/timing.h"

namespace tervane::fuzz {

struct LibraryWaits {
    std::uint16_t searchMs;  // device search of an update run
    std::uint32_t ioMs;      // each download-channel transfer
};

// Once per process, before any manager exists.
inline void startLibrary(LibraryWaits waits) {
    kvtapp::hid::selectVirtualBusForTests();
    hid_init();
    auto& t = kvtapp::manager::timings();
    t.updateSearchMs = waits.searchMs;
    t.downloadIoTimeoutMs = waits.ioMs;
    t.pluggedInDelayMs = 0;
    t.initialAnnounceDelayMs = 0;
    t.endOfRunPauseMs = 0;
}

inline void KVTAPP_CALL ignoreEvent(KVTHidManager*, int, void*, int) {}

inline KVTAppDLL::HidManagerClass* newManager(const HidManagerConfig& config) {
    return static_cast<KVTAppDLL::HidManagerClass*>(NewHidManager(nullptr, &ignoreEvent, &config));
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A broken promise of the code under test: reported as a crash, so the
// fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

}  // namespace tervane::fuzz
