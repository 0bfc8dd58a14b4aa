// tervane-flash: the firmware updater in a terminal. The same firmware
// service as the window (device monitor, upgrade run, USB flags reset), with
// a terminal shell receiving its events.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "catalog.h"
#include "commands.h"
#include "exit_codes.h"
#include "platform.h"
#include "program_log.h"
#include "session.h"
#include "simulation.h"

namespace {

using namespace tervane::flash;

std::vector<std::string> variantIdentifiers() {
    std::vector<std::string> ids;
    for (const auto& v : tervane::firmware::variants())
        ids.emplace_back(v.identifier);
    return ids;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

const CLI::Validator kScenario(
    [](std::string& value) -> std::string {
        if (tervane::firmware::scenarioFor(value))
            return {};
        return "unknown variant '" + value.substr(0, value.find(';')) + "' (one of " +
               joined(variantIdentifiers()) + ")";
    },
    "");

const CLI::Range kSeconds(0.0, 86400.0);

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "tervane-flash: updates the firmware of a guitar controller or dongle in update mode,\n"
        "from a terminal, through the same firmware service as the tervane-updater window."};
    app.set_version_flag("--version", "tervane-flash " TERVANE_VERSION);
    app.footer(kExitCodeHelp);
    app.require_subcommand(1);
    // Global options are accepted after the command too.
    app.fallthrough();

    std::string simulate;
    LibraryLogOptions log;
    app.add_option("--simulate", simulate,
                   "Simulated devices, as TERVANE_SIMULATE: a variant, then scenario options\n"
                   "(plug=MS;latency=US|usb-fs;sequential;fault=CHIPID:POINT[:BLOCK]...)")
        ->type_name("VARIANT[;options]")
        ->check(kScenario);
    app.add_option("--log-file", log.file, "Keep the update library's log in PATH, for bug reports")
        ->type_name("PATH");
    app.add_flag("--verbose", log.verbose, "Show the update library's own messages");

    ListOptions listOptions;
    CLI::App* list = app.add_subcommand(
        "list", "List the variants whose device in update mode is connected now");
    list->add_option("--wait", listOptions.waitSeconds, "Wait up to SECONDS for a device to appear")
        ->type_name("SECONDS")
        ->check(kSeconds)
        ->capture_default_str();

    FlashOptions flashOptions;
    CLI::App* flash =
        app.add_subcommand("flash", "Wait for a device in update mode, then flash it");
    // Several variants share chips, so one device may answer as several.
    flash->footer(
        "When the device answers as several variants (their chip lists overlap), --variant\n"
        "names the one to flash; with --simulate the simulated variant is the device.\n\n" +
        std::string(kExitCodeHelp));
    flash
        ->add_option("--variant", flashOptions.variant,
                     "Flash this variant; refused when the device found is another kind")
        ->type_name("ID")
        ->check(CLI::IsMember(variantIdentifiers()));
    flash
        ->add_option("--wait", flashOptions.waitSeconds,
                     "Wait up to SECONDS for a device in update mode")
        ->type_name("SECONDS")
        ->check(kSeconds)
        ->capture_default_str();

    CLI::App* check = app.add_subcommand(
        "check", "Run the update library's image check on every variant's embedded images");
    CLI::App* prepare = app.add_subcommand(
        "prepare",
        "Reset the USB flags Windows keeps for the devices (asks for administrator rights)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        std::fflush(stdout);
        // CLI11 reports an unknown command word as a missing command; name
        // the word instead.
        const std::vector<std::string> extra = app.remaining();
        const std::string what =
            extra.empty() ? e.what() : "unknown command or argument: " + extra.front();
        std::fprintf(stderr, "tervane-flash: %s\n\n%s", what.c_str(), app.help().c_str());
        return kExitUsage;
    }

    try {
        installProgramLog();
        if (!simulate.empty())
            platform::setEnvironment("TERVANE_SIMULATE", simulate);
        if (prepare->parsed())
            finish(runPrepare());
        Session session(log);
        if (list->parsed())
            finish(runList(session, listOptions));
        if (flash->parsed())
            finish(runFlash(session, flashOptions));
        if (check->parsed())
            finish(runCheck(session));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tervane-flash: %s\n", e.what());
        finish(kExitUpdateFailed);
    }
    return kExitUsage;
}
