#include <algorithm>
#include <cstdio>

#include "catalog.h"
#include "commands.h"
#include "exit_codes.h"
#include "json_lines.h"
#include "library_log.h"

namespace tervane::flash {

void settle(TerminalShell& shell) {
    // The library's own traffic counts too: a manager whose chip list does
    // not match keeps querying the new device without reporting anything,
    // and an update started meanwhile can read that query's answer.
    // The library's messages wake nobody: the wait is to the moment the
    // quiet would be long enough, looked at again then.
    constexpr auto kQuiet = std::chrono::milliseconds(300);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    for (;;) {
        const auto quietAt = std::max(shell.state().lastEventAt, lastLibraryMessageAt()) + kQuiet;
        const auto now = Clock::now();
        if (now >= quietAt || now >= deadline)
            return;
        shell.waitUntil([](const DeviceState&) { return false; }, std::min(quietAt, deadline));
    }
}

Clock::duration waitDuration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

namespace {
// Before main: the start of the process.
const Clock::time_point g_processStart = Clock::now();
}  // namespace

Clock::time_point waitDeadline(double seconds) {
    return std::max(Clock::now() + waitDuration(seconds), g_processStart + kStartupSearch);
}

bool waitForReport(TerminalShell& shell, const std::function<bool(const DeviceState&)>& reported,
                   Clock::time_point deadline) {
    if (shell.waitUntil(reported, deadline))
        return true;
    settle(shell);
    return reported(shell.state());
}

int runList(Session& session, const ListOptions& options) {
    TerminalShell& shell = session.shell();
    const auto deadline = waitDeadline(options.waitSeconds);
    if (!waitForReport(
            shell, [](const DeviceState& s) { return !s.connected().empty(); }, deadline)) {
        listBlocked();
        std::fprintf(stderr, "No device in update mode within %g s.\n", options.waitSeconds);
        return kExitNoDevice;
    }
    settle(shell);
    for (const int index : shell.state().connected()) {
        const firmware::Variant& v = firmware::variant(index);
        if (jsonOutput()) {
            printJsonLine({{"type", "device"},
                           {"variant", v.identifier},
                           {"name", v.displayName},
                           {"kind", v.kind}});
            continue;
        }
        std::printf("%-18.*s %-22.*s %.*s\n", int(v.identifier.size()), v.identifier.data(),
                    int(v.displayName.size()), v.displayName.data(), int(v.kind.size()),
                    v.kind.data());
    }
    listBlocked();
    return kExitSuccess;
}

}  // namespace tervane::flash
