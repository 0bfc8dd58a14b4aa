#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "block_count.h"
#include "catalog.h"
#include "commands.h"
#include "device_choice.h"
#include "exit_codes.h"
#include "monitor.h"
#include "platform.h"
#include "program_log.h"
#include "progress_view.h"
#include "simulation.h"

namespace tervane::flash {
namespace {

// The library ends a run on its own time-outs; this only keeps a run the
// library never ends from holding the terminal for good.
constexpr auto kRunLimit = std::chrono::minutes(30);

// Waits for the first report, then for the variant that decides (the
// requested or the simulated one) or for the reports to settle.
bool waitForDevice(TerminalShell& shell, double waitSeconds, int target) {
    const auto deadline = Clock::now() + waitDuration(waitSeconds);
    if (!shell.waitUntil([](const DeviceState& s) { return !s.connected().empty(); }, deadline))
        return false;
    if (target >= 0) {
        shell.waitUntil([&](const DeviceState& s) { return s.status[target] == "CONNECTED"; },
                        Clock::now() + std::chrono::seconds(3));
    }
    settle(shell);
    return true;
}

// The upgrade run works on the active device; the monitor makes the last
// report active, which with overlapping chip lists may be another variant.
void makeActive(int variant) {
    firmware::ActiveDeviceLock active;
    active->manager = (*firmware::managerTable())[variant];
    active->variant = variant;
}

int reportOutcome(const DeviceState& state, std::size_t runStart, int variant) {
    int updatingVariant = -1;
    bool updated = false;
    for (std::size_t i = runStart; i < state.statuses.size(); ++i) {
        const DeviceEvent& e = state.statuses[i];
        if (e.status == "UPDATING" && updatingVariant < 0)
            updatingVariant = e.variant;
        if (e.status == "UPDATED" && e.variant == variant)
            updated = true;
    }
    if (updated) {
        std::printf("COMPLETE\n");
        return kExitSuccess;
    }
    const std::string name(firmware::variant(variant).identifier);
    if (updatingVariant >= 0 && updatingVariant != variant) {
        std::printf("FAILED: the device changed before the update started (%s was active)\n",
                    std::string(firmware::variant(updatingVariant).identifier).c_str());
    } else if (updatingVariant < 0) {
        std::printf("FAILED: the device was gone before the update started\n");
    } else if (const auto code = lastUpdateResult()) {
        std::printf("FAILED: %s was not updated, result code %d (%s)\n", name.c_str(), *code,
                    updateResultName(*code));
    } else {
        std::printf("FAILED: %s was not updated\n", name.c_str());
    }
    return kExitUpdateFailed;
}

}  // namespace

int runFlash(Session& session, const FlashOptions& options) {
    int requested = -1;
    if (!options.variant.empty())
        requested = firmware::findVariant(options.variant)->index;  // checked by the parser
    if (firmware::developmentImages() && !firmware::simulatedDevices()) {
        std::fprintf(stderr,
                     "This tervane-flash carries development firmware, which is written only to "
                     "simulated devices (--simulate).\n");
        return kExitUpdateFailed;
    }
    TerminalShell& shell = session.shell();
    const int simulated = simulatedVariant();
    std::printf("Waiting up to %g s for a device in update mode...\n", options.waitSeconds);
    std::fflush(stdout);
    if (!waitForDevice(shell, options.waitSeconds, requested >= 0 ? requested : simulated)) {
        listBlocked();
        std::fprintf(stderr, "No device in update mode within %g s.\n", options.waitSeconds);
        return kExitNoDevice;
    }
    const DeviceChoice choice = chooseVariant(shell.state().connected(), requested, simulated);
    if (choice.variant < 0) {
        std::fprintf(stderr, "%s\n", choice.refusal.c_str());
        return kExitUsage;
    }
    const int variant = choice.variant;
    std::printf("Found %s in update mode.\nFlashing...\n", describeVariant(variant).c_str());
    std::fflush(stdout);
    keepInLogFile("tervane-flash: flashing " + describeVariant(variant));

    // Shared with the listener, which a library thread may still be running
    // when this function returns.
    auto view = std::make_shared<ProgressView>(stdout, platform::isTerminal(stdout),
                                               variantBlocks(variant));
    shell.setListener([view, variant](const DeviceEvent& e) {
        if (e.variant == variant && e.percent)
            view->update(*e.percent, e.at);
    });
    makeActive(variant);
    clearUpdateResult();
    const std::size_t runStart = shell.state().statuses.size();
    view->start(Clock::now());

    // The run blocks for the whole update; this thread keeps dispatching
    // window messages meanwhile (device notices on Windows).
    std::atomic<bool> ended{false};
    std::thread run([&] {
        session.actions().upgradeRun(session.shellRef());
        ended.store(true);
        shell.notify();
    });
    if (!shell.waitUntil([&](const DeviceState&) { return ended.load(); },
                         Clock::now() + kRunLimit)) {
        view->end();
        std::printf("FAILED: the update did not end within %d minutes\n",
                    int(std::chrono::duration_cast<std::chrono::minutes>(kRunLimit).count()));
        finish(kExitUpdateFailed);  // the run's thread cannot be joined
    }
    run.join();
    shell.setListener(nullptr);
    view->end();
    const int code = reportOutcome(shell.state(), runStart, variant);
    keepInLogFile(code == kExitSuccess ? "tervane-flash: COMPLETE" : "tervane-flash: FAILED");
    return code;
}

}  // namespace tervane::flash
