// The status and progress events the firmware service sends to the page.
// Every notification goes out twice: on "guitar_" + variant identifier first,
// then on "guitar_" + kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalog.h"
#include "shell.h"

namespace tervane::firmware {

// DeviceStatus values. "FAILED_DEVICE_CONNECTED" is known to the page but
// never sent.
namespace status {
inline constexpr std::string_view kNotConnected = "NOT CONNECTED";
inline constexpr std::string_view kConnected = "CONNECTED";
inline constexpr std::string_view kUpdating = "UPDATING";
inline constexpr std::string_view kUpdated = "UPDATED";
inline constexpr std::string_view kFailedDeviceDisconnected = "FAILED_DEVICE_DISCONNECTED";
}  // namespace status

// Percent rounded to two decimals, halves away from zero (12.345 -> 12.35).
double roundProgress(double percent);

// Both emissions end the program when the shell cannot deliver: the page
// would otherwise keep showing a state that is no longer true.
void emitStatus(shell::Shell& shell, const Variant& variant, std::string_view status);
void emitProgress(shell::Shell& shell, const Variant& variant, double percent);

// The last status and progress sent for each event name are kept, so a page
// that comes back (a reload after its process died, a new web view) learns
// where things stand: replayStates() sends them again, each status followed
// by its progress while an update runs or has just ended. Nothing is sent
// before the first emission.
void replayStates(shell::Shell& shell);

// The update run as the window shows it when it has no page: the variant, the
// last percent and, once the run has ended, its outcome.
struct RunReport {
    std::string variant;  // display name
    double percent = 0;
    bool running = false;
    bool succeeded = false;  // meaningful once running is false
};

// The run in progress, or the last one; nothing before the first run.
std::optional<RunReport> lastRun();

// Marks one run for lastRun() from construction to finish().
class RunMark {
public:
    explicit RunMark(const Variant& variant);
    ~RunMark();  // a run left without finish() counts as failed
    RunMark(const RunMark&) = delete;
    RunMark& operator=(const RunMark&) = delete;
    void finish(bool succeeded);

private:
    bool finished_ = false;
};

}  // namespace tervane::firmware
