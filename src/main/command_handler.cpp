#include "command_handler.h"

#include <array>
#include <exception>
#include <system_error>
#include <thread>

#include "logger.h"

namespace tervane::commands {
namespace {

const logging::Logger kLog("ui::commands");

enum class Action { none, rslog, usbFlagsReset, upgradeStart, monitorStart, monitorStop };

struct Command {
    std::string_view name;
    RunsOn runsOn;
    Action action;
};

// The platform in a name selects nothing: every guitar upgrade starts the same
// run and every guitar monitor start the same monitor. The dongle platforms
// have no prepare command.
constexpr std::array<Command, 32> kCommands{{
    {"rslog", RunsOn::mainThread, Action::rslog},
    {"corvane_firmware_upgrade", RunsOn::async, Action::none},
    {"corvane_monitor_start", RunsOn::mainThread, Action::none},
    {"corvane_monitor_stop", RunsOn::mainThread, Action::none},
    {"lumet_firmware_upgrade", RunsOn::async, Action::none},
    {"lumet_monitor_start", RunsOn::mainThread, Action::none},
    {"lumet_monitor_stop", RunsOn::mainThread, Action::none},
    {"guitar_vessik_firmware_upgrade", RunsOn::async, Action::none},
    {"guitar_vessik_monitor_start", RunsOn::mainThread, Action::none},
    {"guitar_vessik_monitor_stop", RunsOn::mainThread, Action::none},
    {"guitar_vessik_prepare_update", RunsOn::mainThread, Action::none},
    {"guitar_vessik_dongle_firmware_upgrade", RunsOn::async, Action::none},
    {"guitar_vessik_dongle_monitor_start", RunsOn::mainThread, Action::none},
    {"guitar_vessik_dongle_monitor_stop", RunsOn::mainThread, Action::none},
    {"guitar_multi_prepare_update", RunsOn::mainThread, Action::usbFlagsReset},
    {"guitar_multi_firmware_upgrade", RunsOn::async, Action::upgradeStart},
    {"guitar_multi_monitor_start", RunsOn::mainThread, Action::monitorStart},
    {"guitar_multi_monitor_stop", RunsOn::mainThread, Action::monitorStop},
    {"guitar_xbox_prepare_update", RunsOn::mainThread, Action::usbFlagsReset},
    {"guitar_xbox_firmware_upgrade", RunsOn::async, Action::upgradeStart},
    {"guitar_xbox_monitor_start", RunsOn::mainThread, Action::monitorStart},
    {"guitar_xbox_monitor_stop", RunsOn::mainThread, Action::monitorStop},
    {"guitar_xbox_dongle_firmware_upgrade", RunsOn::async, Action::upgradeStart},
    {"guitar_xbox_dongle_monitor_start", RunsOn::mainThread, Action::monitorStart},
    {"guitar_xbox_dongle_monitor_stop", RunsOn::mainThread, Action::monitorStop},
    {"guitar_ps_prepare_update", RunsOn::mainThread, Action::usbFlagsReset},
    {"guitar_ps_firmware_upgrade", RunsOn::async, Action::upgradeStart},
    {"guitar_ps_monitor_start", RunsOn::mainThread, Action::monitorStart},
    {"guitar_ps_monitor_stop", RunsOn::mainThread, Action::monitorStop},
    {"guitar_ps_dongle_firmware_upgrade", RunsOn::async, Action::upgradeStart},
    {"guitar_ps_dongle_monitor_start", RunsOn::mainThread, Action::monitorStart},
    {"guitar_ps_dongle_monitor_stop", RunsOn::mainThread, Action::monitorStop},
}};

const Command* find(std::string_view name) {
    for (const auto& command : kCommands) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}

// The kind of the page a guitar upgrade command comes from:
// "guitar_xbox_dongle_firmware_upgrade" -> "xbox_dongle". guitar_multi is no
// page's platform and names none.
std::string_view upgradeKind(std::string_view name) {
    constexpr std::string_view prefix = "guitar_", suffix = "_firmware_upgrade";
    if (!name.starts_with(prefix) || !name.ends_with(suffix))
        return {};
    name.remove_prefix(prefix.size());
    name.remove_suffix(suffix.size());
    return name == "multi" ? std::string_view{} : name;
}

Answer checkRslog(const nlohmann::json& args) {
    if (!args.is_object() || !args.contains("content"))
        return Answer::failure("command rslog missing required key content");
    try {
        // The page's text is read to check its type and then dropped: nothing
        // the page sends this way is written anywhere.
        (void)args.at("content").get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        return Answer::failure(std::string("invalid args `content` for command `rslog`: ") +
                               e.what());
    }
    return Answer::success();
}

}  // namespace

bool commandRunsOn(std::string_view name, RunsOn& where) {
    const Command* command = find(name);
    if (!command)
        return false;
    where = command->runsOn;
    return true;
}

CommandHandler::CommandHandler(Actions actions, TaskPool& pool)
    : actions_(std::move(actions)), pool_(pool) {}

void CommandHandler::handle(std::string_view name, const nlohmann::json& args,
                            shell::ShellRef window, Responder respond) const {
    const Command* command = find(name);
    if (!command) {
        respond(Answer::failure("command " + std::string(name) + " not found"));
        return;
    }
    const Action action = command->action;
    // Points into the constant table, so it outlives the task.
    const std::string_view kind = upgradeKind(command->name);
    auto run = [this, action, kind, window = std::move(window)]() mutable {
        switch (action) {
            case Action::none:
            case Action::rslog:
                break;
            case Action::usbFlagsReset:
                actions_.usbFlagsReset();
                break;
            case Action::monitorStart:
                actions_.monitorStart(window);
                break;
            case Action::monitorStop:
                actions_.monitorStop(window);
                break;
            case Action::upgradeStart:
                startUpgrade(std::move(window), kind);
                break;
        }
    };
    // Whatever a service does wrong is its own to log or report as a status;
    // the page still gets its one answer.
    auto guarded = [name = std::string(name), run = std::move(run)]() mutable {
        try {
            run();
        } catch (const std::exception& e) {
            kLog.error("Command failed", {{"command", name}, {"error", e.what()}});
        } catch (...) {
            kLog.error("Command failed", {{"command", name}});
        }
    };

    if (action == Action::rslog) {
        respond(checkRslog(args));
        return;
    }
    if (command->runsOn == RunsOn::mainThread) {
        guarded();
        respond(Answer::success());
        return;
    }
    pool_.spawn([guarded = std::move(guarded), respond = std::move(respond)]() mutable {
        guarded();
        respond(Answer::success());
    });
}

void CommandHandler::startUpgrade(shell::ShellRef window, std::string_view kind) const {
    try {
        // Detached: the run reports only through events, and the process may
        // end (window closed) while it is still flashing.
        // Nothing may leave the thread: an exception there would end the
        // process (std::terminate) in the middle of a flash. The run itself
        // reports its failures; this is the last line for the unexpected.
        std::thread([run = actions_.upgradeRun.run, window = std::move(window), kind]() mutable {
            try {
                run(std::move(window), kind);
            } catch (const std::exception& e) {
                kLog.error("The update run failed unexpectedly", {{"error", e.what()}});
            } catch (...) {
                kLog.error("The update run failed unexpectedly");
            }
        }).detach();
    } catch (const std::system_error& e) {
        kLog.error("Failed to start the upgrade thread", {{"error", e.what()}});
    }
}

}  // namespace tervane::commands
