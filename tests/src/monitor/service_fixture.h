// The firmware service is process-wide (its shell handle and managers are
// write-once), so every test of a process shares one headless shell and one
// loaded library.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chip_trace.h"
#include "env.h"
#include "events.h"
#include "files.h"
#include "headless_shell.h"
#include "monitor.h"
#include "vendor_library.h"

namespace tervane::test {

using namespace std::chrono_literals;

inline const std::shared_ptr<shell::HeadlessShell>& serviceShell() {
    // Never destroyed: the library's threads may emit while the process exits.
    static const auto* shell =
        new std::shared_ptr<shell::HeadlessShell>(std::make_shared<shell::HeadlessShell>());
    return *shell;
}

// Before the library is first loaded: a private folder for the library files
// (other test processes may be writing their own at the same time) and the
// simulated device, when there is one: a variant as TERVANE_SIMULATE takes
// it, or with `variable` "KVTAPP_SIMULATE" the library's own scenario text.
inline void prepareService(const char* simulate, const char* variable = "TERVANE_SIMULATE") {
    static std::once_flag once;
    std::call_once(once, [&] {
        // A folder the binding creates itself, private to this user.
        kvt::testing::setTemporaryDirectory(makeTempDir("tervane-service-test") / "kvt");
        unsetEnv("TERVANE_SIMULATE");
        unsetEnv("KVTAPP_SIMULATE");
        if (simulate)
            setEnv(variable, simulate);
    });
}

inline std::vector<std::string> statuses(const std::string& event) {
    std::vector<std::string> values;
    for (const auto& e : serviceShell()->events(event))
        values.push_back(e.payload.get<std::string>());
    return values;
}

inline std::vector<double> progress(const std::string& event) {
    std::vector<double> values;
    for (const auto& e : serviceShell()->events(event))
        values.push_back(e.payload.get<double>());
    return values;
}

inline bool sawStatus(const std::string& event, const std::string& status,
                      std::chrono::milliseconds limit = 10s) {
    return serviceShell()->waitFor(
        [&](const shell::Event& e) { return e.name == event && e.payload == status; }, limit);
}

inline std::atomic<int>& libraryMessages() {
    static std::atomic<int> count{0};
    return count;
}

inline void TERVANE_KVT_CALL countLibraryMessage(void*, int, const char*, bool) {
    ++libraryMessages();
}

// Counts the library's log messages from now on (the service drops them), so
// a test can tell when the library has stopped talking to the devices. They
// pass through the service as a front end routes them, so its runs follow the
// chip trace.
inline void watchLibraryTraffic() {
    static std::once_flag once;
    std::call_once(once, [] {
        const kvt::VendorLibrary& library = kvt::vendorLibrary();
        const std::string log = (library.directory() / "KVTApp.log.txt").string();
        firmware::routeLibraryLog(library, &countLibraryMessage, log, 20000000);
    });
}

// Waits until neither an event nor a library message has arrived for `quiet`
// (at most `limit`), as a user would before pressing Update. Several managers
// may report one device when their chip lists overlap, and a manager that
// does not match still queries a newly arrived chip without reporting it; an
// update started during such a query can read its answer.
inline bool waitQuiet(std::chrono::milliseconds quiet = 300ms,
                      std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto activity = [] { return serviceShell()->events().size() + size_t(libraryMessages()); };
    size_t seen = activity();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        const size_t now = activity();
        if (now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= quiet) {
            return true;
        }
    }
    return false;
}

inline kvt::HidManager* managerOf(int variant) {
    return (*firmware::managerTable())[variant];
}

inline firmware::ActiveDevice activeDevice() {
    firmware::ActiveDeviceLock lock;
    return *lock;
}

}  // namespace tervane::test
