/*
 * Sends status and progress to the page and remembers them for a page that returns. emitTwice
 * records each value under its event name, then emits it with g_stateMutex released, so the shell
 * is not called under the lock. replayStates likewise sends from a copy. Beside this, RunMark and
 * emitProgress maintain one run report under the same mutex, which lastRun returns as a copy.
 */
#include "events.h"

#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vendor_library.h"

namespace tervane::firmware {
namespace {

// The last status and progress of each platform name ("guitar_xbox").
struct PlatformState {
    // Empty until a status is emitted; replayStates skips such a name even if it has progress.
    std::string status;
    std::optional<double> progress;
};

std::mutex g_stateMutex;
std::map<std::string, PlatformState> g_states;
std::optional<RunReport> g_lastRun;

void emitOne(shell::Shell& shell, const std::string& name, const nlohmann::json& payload) {
    if (!shell.emit(name, payload))
        kvt::fatal("Failed to emit event " + name);
}

void emitTwice(shell::Shell& shell, const Variant& variant, std::string_view topic,
               const nlohmann::json& payload) {
    // Variants of one kind share the second name, so "guitar_xbox" holds whichever of them emitted
    // last.
    for (const std::string_view platform : {variant.identifier, variant.kind}) {
        const std::string name = "guitar_" + std::string(platform);
        {
            std::lock_guard lock(g_stateMutex);
            PlatformState& state = g_states[name];
            if (topic == "status") {
                state.status = payload.get<std::string>();
                // Connecting drops the previous run's percent; otherwise a replay during the next
                // UPDATING could show it before new progress arrives.
                if (state.status == status::kConnected)
                    state.progress.reset();
            } else {
                state.progress = payload.get<double>();
            }
        }
        emitOne(shell, name + ":" + std::string(topic), payload);
    }
}

}  // namespace

double roundProgress(double percent) {
    // std::round rounds halves away from zero.
    return std::round(percent * 100.0) / 100.0;
}

void emitStatus(shell::Shell& shell, const Variant& variant, std::string_view status) {
    emitTwice(shell, variant, "status", std::string(status));
}

void emitProgress(shell::Shell& shell, const Variant& variant, double percent) {
    {
        std::lock_guard lock(g_stateMutex);
        // Progress arriving after finish() leaves the report's percent as it was when the run
        // ended.
        if (g_lastRun && g_lastRun->running)
            g_lastRun->percent = roundProgress(percent);
    }
    emitTwice(shell, variant, "update_progress", roundProgress(percent));
}

void replayStates(shell::Shell& shell) {
    std::vector<std::pair<std::string, PlatformState>> states;
    {
        std::lock_guard lock(g_stateMutex);
        states.assign(g_states.begin(), g_states.end());
    }
    for (const auto& [name, state] : states) {
        if (state.status.empty())
            continue;
        emitOne(shell, name + ":status", state.status);
        // After a status such as FAILED_DEVICE_DISCONNECTED the stored percent is kept but not
        // replayed.
        const bool runShown = state.status == status::kUpdating || state.status == status::kUpdated;
        if (runShown && state.progress)
            emitOne(shell, name + ":update_progress", *state.progress);
    }
}

std::optional<RunReport> lastRun() {
    std::lock_guard lock(g_stateMutex);
    return g_lastRun;
}

RunMark::RunMark(const Variant& variant) {
    std::lock_guard lock(g_stateMutex);
    // Replaces the previous run's report, starting at 0 percent and running.
    g_lastRun = RunReport{std::string(variant.displayName), 0, true, false};
}

RunMark::~RunMark() {
    // finish() sets finished_, so an outcome already reported is not overwritten here; leaving
    // early, by a return or an exception, records a failure.
    if (!finished_)
        finish(false);
}

void RunMark::finish(bool succeeded) {
    finished_ = true;
    std::lock_guard lock(g_stateMutex);
    if (g_lastRun) {
        g_lastRun->running = false;
        g_lastRun->succeeded = succeeded;
    }
}

}  // namespace tervane::firmware
