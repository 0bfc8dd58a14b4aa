// The single handler for the page's commands: 32 names, each answered exactly
// once, either inline on the calling (UI) thread or from the async task pool.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell.h"
#include "task_pool.h"

namespace tervane::commands {

// One answer to one invocation: success with a JSON value (always null for
// our commands) or failure with a message.
struct Answer {
    bool ok = true;
    nlohmann::json value;  // the value on success, the message string on failure

    static Answer success() { return {true, nullptr}; }
    static Answer failure(std::string message) { return {false, std::move(message)}; }
};

using Responder = std::function<void(Answer)>;

// The body of an upgrade thread; it owns its window handle. `kind` is the
// platform kind of the page that asked ("xbox", "ps_dongle"...): only a device
// of that kind may be flashed. Empty (guitar_multi, or a caller that has
// already chosen the device) means the device last reported, of any kind.
struct UpgradeRun {
    std::function<void(shell::ShellRef window, std::string_view kind)> run;

    void operator()(shell::ShellRef window, std::string_view kind = {}) const {
        run(std::move(window), kind);
    }
};

// The service operations behind the commands. The real ones come from the
// firmware service and the registry utilities (guitar_multi/commands); tests
// put their own in.
struct Actions {
    std::function<void(const shell::ShellRef&)> monitorStart;
    std::function<void(const shell::ShellRef&)> monitorStop;
    UpgradeRun upgradeRun;
    std::function<void()> usbFlagsReset;
};

enum class RunsOn { mainThread, async };

// For tests and documentation: where a known command runs. Returns false for
// a name that is not a command.
bool commandRunsOn(std::string_view name, RunsOn& where);

class CommandHandler {
public:
    CommandHandler(Actions actions, TaskPool& pool);

    // `args` is the invocation's argument object, or null when there was none.
    // `respond` is called exactly once: before handle() returns for unknown
    // names and main-thread commands, from a pool worker for async ones.
    void handle(std::string_view name, const nlohmann::json& args, shell::ShellRef window,
                Responder respond) const;

private:
    void startUpgrade(shell::ShellRef window, std::string_view kind) const;

    Actions actions_;
    TaskPool& pool_;
};

}  // namespace tervane::commands
