#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "block_count.h"
#include "catalog.h"
#include "chip_presence.h"
#include "commands.h"
#include "device_choice.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "json_lines.h"
#include "library_log.h"
#include "monitor.h"
#include "platform.h"
#include "progress_view.h"
#include "run_outcome.h"
#include "simulation.h"
#include "upgrade.h"
#include "vendor_library.h"

namespace tervane::flash {
namespace {

// The library ends a run on its own time-outs; this only keeps a run the
// library never ends from holding the terminal for good.
constexpr auto kRunLimit = std::chrono::minutes(30);

// Waits for a device reported from status `since` on, then for the variant
// that decides (the requested or the simulated one) and for the reports to
// settle. A device that left again meanwhile is waited for again.
bool waitForDevice(TerminalShell& shell, double waitSeconds, int target, std::size_t since) {
    const auto deadline = waitDeadline(waitSeconds);
    for (;;) {
        const auto reported = [since](const DeviceState& s) {
            for (std::size_t i = since; i < s.statuses.size(); ++i) {
                if (s.statuses[i].status == "CONNECTED")
                    return !s.connected().empty();
            }
            return false;
        };
        if (!waitForReport(shell, reported, deadline))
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

// The run's progress to its view (if any) and, with --json, every status as
// a line of its own (replay: those reported so far too).
void listen(TerminalShell& shell, std::shared_ptr<ProgressView> view, int variant,
            bool replay = false) {
    shell.setListener(
        [view, variant](const DeviceEvent& e) {
            if (!e.status.empty() && jsonOutput()) {
                printJsonLine({{"type", "status"},
                               {"variant", firmware::variant(e.variant).identifier},
                               {"status", e.status}});
            }
            if (view && e.variant == variant && e.percent)
                view->update(*e.percent, e.at, chipTrace().first);
        },
        replay);
}

struct Outcome {
    int exitCode;
    std::string line;  // COMPLETE or FAILED: ...
};

void printOutcome(const Outcome& outcome, int variant, std::optional<int> result) {
    std::fprintf(messageStream(), "%s\n", outcome.line.c_str());
    if (!jsonOutput())
        return;
    printJsonLine(
        {{"type", "outcome"},
         {"variant", firmware::variant(variant).identifier},
         {"complete", outcome.exitCode == kExitSuccess},
         {"message", outcome.line},
         {"resultCode", result ? nlohmann::json(*result) : nlohmann::json()},
         {"resultName", result ? nlohmann::json(updateResultName(*result)) : nlohmann::json()}});
}

ProgressStyle progressStyle() {
    if (jsonOutput())
        return ProgressStyle::json;
    return platform::isTerminal(stdout) ? ProgressStyle::bar : ProgressStyle::lines;
}

// From the run's result code (nothing: the library was not asked) and the
// statuses the run sent.
Outcome outcomeOf(std::optional<int> result, const DeviceState& state, std::size_t runStart,
                  int variant) {
    int updatingVariant = -1;
    for (std::size_t i = runStart; i < state.statuses.size() && updatingVariant < 0; ++i) {
        if (state.statuses[i].status == "UPDATING")
            updatingVariant = state.statuses[i].variant;
    }
    if (updatingVariant >= 0 && updatingVariant != variant) {
        return {kExitUpdateFailed, "FAILED: the device changed before the update started (" +
                                       std::string(firmware::variant(updatingVariant).identifier) +
                                       " was active)"};
    }
    if (!result)
        return {kExitUpdateFailed, "FAILED: the device was gone before the update started"};
    if (*result == kvt::kUpdateResultSuccess)
        return {kExitSuccess, "COMPLETE"};
    const firmware::Variant& v = firmware::variant(variant);
    return {kExitUpdateFailed,
            failureSummary(v.identifier, static_cast<int>(v.chips.size()), chipTrace(), result)};
}

// One update run of `variant`, with its progress display; the exit code.
int flashOnce(Session& session, int variant, int retry) {
    TerminalShell& shell = session.shell();
    std::fprintf(messageStream(), "Found %s in update mode.\nFlashing...\n",
                 describeVariant(variant).c_str());
    std::fflush(messageStream());
    keepInLogFile("tervane-flash: flashing " + describeVariant(variant));
    if (jsonOutput()) {
        const firmware::Variant& v = firmware::variant(variant);
        printJsonLine({{"type", "flashing"},
                       {"variant", v.identifier},
                       {"name", v.displayName},
                       {"chips", v.chips.size()},
                       {"retry", retry}});
    }

    // Shared with the listener, which a library thread may still be running
    // when this function returns.
    auto view = std::make_shared<ProgressView>(stdout, progressStyle(), chipBlocks(variant),
                                               [] { return platform::terminalColumns(stdout); });
    listen(shell, view, variant);
    makeActive(variant);
    const std::size_t runStart = shell.state().statuses.size();
    view->start(Clock::now());
    showProgress(view);
    interruptGuard().setWriting(true);

    // The run blocks for the whole update; this thread keeps dispatching
    // window messages meanwhile (device notices on Windows). The result is
    // read once `ended` is set.
    std::atomic<bool> ended{false};
    std::optional<int> result;
    std::thread run([&] {
        result = firmware::firmwareUpgrade(session.shellRef(), {}, {"tervane-flash", retry});
        ended.store(true);
        shell.notify();
    });
    if (!shell.waitUntil([&](const DeviceState&) { return ended.load(); },
                         Clock::now() + kRunLimit)) {
        view->end("failed");
        std::fprintf(messageStream(), "FAILED: the update did not end within %d minutes\n",
                     int(std::chrono::duration_cast<std::chrono::minutes>(kRunLimit).count()));
        finish(kExitUpdateFailed);  // the run's thread cannot be joined
    }
    run.join();
    interruptGuard().setWriting(false);
    listen(shell, nullptr, variant);
    const Outcome outcome = outcomeOf(result, shell.state(), runStart, variant);
    view->end(outcome.exitCode == kExitSuccess ? "complete" : "failed");
    showProgress(nullptr);
    printOutcome(outcome, variant, result);
    keepInLogFile("tervane-flash: " + outcome.line);
    return outcome.exitCode;
}

}  // namespace

int runFlash(Session& session, const FlashOptions& options) {
    int requested = -1;
    if (!options.variant.empty())
        requested = firmware::findVariant(options.variant)->index;  // checked by the parser
    TerminalShell& shell = session.shell();
    const int simulated = simulatedVariant();
    std::FILE* const messages = messageStream();
    listen(shell, nullptr, -1, true);
    std::fprintf(messages, "Waiting up to %g s for a device in update mode...\n",
                 options.waitSeconds);
    std::fflush(messages);
    if (!waitForDevice(shell, options.waitSeconds, requested >= 0 ? requested : simulated, 0)) {
        listBlocked();
        std::fprintf(stderr, "No device in update mode within %g s.\n", options.waitSeconds);
        return kExitNoDevice;
    }
    for (int attempt = 0;; ++attempt) {
        const std::vector<int> connected = shell.state().connected();
        // Only where the reports leave a doubt, and before anything was
        // written: a retry's device is partly updated by this command.
        std::vector<int> complete;
        const std::vector<int> possible = possibleVariants(connected);
        if (attempt == 0 && possible.size() > 1 &&
            !(simulated >= 0 &&
              std::find(connected.begin(), connected.end(), simulated) != connected.end()))
            complete = completeVariants(possible, shell.nativeWindowHandle());
        const DeviceChoice choice = chooseVariant(connected, requested, simulated, complete);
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
        if (flashOnce(session, choice.variant, attempt) == kExitSuccess)
            return kExitSuccess;
        if (attempt >= options.retries) {
            std::fprintf(messages, "%s\n", kAfterFailure);
            return kExitUpdateFailed;
        }
        // Again with the same variant: with some chips done, the device may
        // answer as several.
        requested = choice.variant;
        std::fprintf(
            messages,
            "Unplug the controller and plug it in again in update mode: waiting up to %g s "
            "for it (retry %d of %d)...\n",
            options.waitSeconds, attempt + 1, options.retries);
        std::fflush(messages);
        if (jsonOutput()) {
            printJsonLine({{"type", "replug"},
                           {"retry", attempt + 1},
                           {"retries", options.retries},
                           {"waitSeconds", options.waitSeconds}});
        }
        if (!waitForDevice(shell, options.waitSeconds, requested, failedAt)) {
            std::fprintf(messages, "The device did not come back in update mode within %g s.\n%s\n",
                         options.waitSeconds, kAfterFailure);
            return kExitUpdateFailed;
        }
    }
}

}  // namespace tervane::flash
