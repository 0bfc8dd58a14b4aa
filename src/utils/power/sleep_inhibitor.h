// Keeps the machine from sleeping, and where the system lets a program ask,
// from shutting down, while an update writes a controller's flash: a write cut
// by suspend leaves the controller in update mode at best. One implementation
// per platform (sleep_inhibitor_linux.cpp, sleep_inhibitor_win32.cpp).
#pragma once

#include <memory>
#include <string>

namespace tervane::power {

inline constexpr char kInhibitorWho[] = "Tervane Updater";
inline constexpr char kInhibitorWhy[] = "Updating controller firmware";

// Held from construction to destruction, on one thread (Windows keeps a
// thread's execution state per thread).
class SleepInhibitor {
public:
    // Never fails: where nothing can hold the machine awake, one debug line
    // under "ui::power" says why and the update goes on without.
    SleepInhibitor();
    ~SleepInhibitor();
    SleepInhibitor(const SleepInhibitor&) = delete;
    SleepInhibitor& operator=(const SleepInhibitor&) = delete;

    // What holds the machine awake: "logind", "portal", "power request",
    // "execution state", or empty for nothing.
    const std::string& holder() const { return holder_; }

private:
    struct Held;
    std::unique_ptr<Held> held_;
    std::string holder_;
};

}  // namespace tervane::power
