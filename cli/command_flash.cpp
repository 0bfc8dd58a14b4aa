#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "block_count.h"
#include "catalog.h"
#include "commands.h"
#include "device_choice.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "library_log.h"
#include "monitor.h"
#include "platform.h"
#include "program_log.h"
#include "progress_view.h"
#include "run_outcome.h"
#include "upgrade.h"

namespace tervane::flash {
namespace {

// The library ends a run on its own time-outs; this only keeps a run the
// library never ends from holding the terminal for good.
constexpr auto kRunLimit = std::chrono::minutes(30);

// Waits for a device reported from status `since` on, then for the variant
// that decides (the requested or the simulated one) and for the reports to
// settle. A device that left again meanwhile is waited for again.
bool waitForDevice(TerminalShell& shell, double waitSeconds, int target, std::size_t since) {
    const auto deadline = Clock::now() + waitDuration(waitSeconds);
    for (;;) {
        const auto reported = [since](const DeviceState& s) {
            for (std::size_t i = since; i < s.statuses.size(); ++i) {
                if (s.statuses[i].status == "CONNECTED")
                    return !s.connected().empty();
            }
            return false;
        };
        if (!shell.waitUntil(reported, deadline))
            return false;
        if (target >= 0) {
            shell.waitUntil([&](const DeviceState& s) { return s.status[target] == "CONNECTED"; },
                            Clock::now() + std::chrono::seconds(3));
        }
        settle(shell);
        const DeviceState state = shell.state();
        if (!state.connected().empty())
            return true;
        since = state.statuses.size();
    }
}

// The upgrade run works on the active device; the monitor makes the last
// report active, which with overlapping chip lists may be another variant.
void makeActive(int variant) {
    firmware::ActiveDeviceLock active;
    active->manager = (*firmware::managerTable())[variant];
    active->variant = variant;
}

std::vector<int> chipBlocks(int variant) {
    std::vector<int> blocks;
    for (const firmware::FirmwareImage& image : firmware::imagesOf(firmware::variant(variant)))
        blocks.push_back(imageBlocks(image.bytes));
    return blocks;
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
    const firmware::Variant& v = firmware::variant(variant);
    if (updatingVariant >= 0 && updatingVariant != variant) {
        std::printf("FAILED: the device changed before the update started (%s was active)\n",
                    std::string(firmware::variant(updatingVariant).identifier).c_str());
    } else if (updatingVariant < 0) {
        std::printf("FAILED: the device was gone before the update started\n");
    } else {
        std::printf("%s\n", failureSummary(v.identifier, static_cast<int>(v.chips.size()),
                                           chipTrace(), lastUpdateResult())
                                .c_str());
    }
    return kExitUpdateFailed;
}

// One update run of `variant`, with its progress display; the exit code.
int flashOnce(Session& session, int variant) {
    TerminalShell& shell = session.shell();
    std::printf("Found %s in update mode.\nFlashing...\n", describeVariant(variant).c_str());
    std::fflush(stdout);
    keepInLogFile("tervane-flash: flashing " + describeVariant(variant));

    // Shared with the listener, which a library thread may still be running
    // when this function returns.
    auto view =
        std::make_shared<ProgressView>(stdout, platform::isTerminal(stdout), chipBlocks(variant),
                                       [] { return platform::terminalColumns(stdout); });
    shell.setListener([view, variant](const DeviceEvent& e) {
        if (e.variant == variant && e.percent)
            view->update(*e.percent, e.at, chipTrace().first);
    });
    makeActive(variant);
    clearUpdateResult();
    clearChipTrace();
    const std::size_t runStart = shell.state().statuses.size();
    view->start(Clock::now());
    setInterruptNotice([view](const std::string& line) { view->note(line); });
    interruptGuard().setWriting(true);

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
    interruptGuard().setWriting(false);
    setInterruptNotice(nullptr);
    shell.setListener(nullptr);
    view->end();
    const int code = reportOutcome(shell.state(), runStart, variant);
    keepInLogFile(code == kExitSuccess ? "tervane-flash: COMPLETE" : "tervane-flash: FAILED");
    return code;
}

}  // namespace

int runFlash(Session& session, const FlashOptions& options) {
    int requested = -1;
    if (!options.variant.empty())
        requested = firmware::findVariant(options.variant)->index;  // checked by the parser
    TerminalShell& shell = session.shell();
    const int simulated = simulatedVariant();
    std::printf("Waiting up to %g s for a device in update mode...\n", options.waitSeconds);
    std::fflush(stdout);
    if (!waitForDevice(shell, options.waitSeconds, requested >= 0 ? requested : simulated, 0)) {
        listBlocked();
        std::fprintf(stderr, "No device in update mode within %g s.\n", options.waitSeconds);
        return kExitNoDevice;
    }
    for (int attempt = 0;; ++attempt) {
        const DeviceChoice choice = chooseVariant(shell.state().connected(), requested, simulated);
        if (choice.variant < 0) {
            std::fprintf(stderr, "%s\n", choice.refusal.c_str());
            return attempt == 0 ? kExitUsage : kExitUpdateFailed;
        }
        // The devices present decide, so only now: the same rule as the
        // run's own.
        if (!firmware::imagesMayBeWritten()) {
            std::fprintf(stderr,
                         "This tervane-flash carries development firmware, which is written only "
                         "to simulated devices (--simulate, or chips made through uhid), and the "
                         "device found is a real controller. Nothing was written.\n");
            return kExitUpdateFailed;
        }
        const std::size_t failedAt = shell.state().statuses.size();
        if (flashOnce(session, choice.variant) == kExitSuccess)
            return kExitSuccess;
        if (attempt >= options.retries) {
            std::printf("%s\n", kAfterFailure);
            return kExitUpdateFailed;
        }
        // Again with the same variant: with some chips done, the device may
        // answer as several.
        requested = choice.variant;
        std::printf(
            "Unplug the controller and plug it in again in update mode: waiting up to %g s "
            "for it (retry %d of %d)...\n",
            options.waitSeconds, attempt + 1, options.retries);
        std::fflush(stdout);
        if (!waitForDevice(shell, options.waitSeconds, requested, failedAt)) {
            std::printf("The device did not come back in update mode within %g s.\n%s\n",
                        options.waitSeconds, kAfterFailure);
            return kExitUpdateFailed;
        }
    }
}

}  // namespace tervane::flash
