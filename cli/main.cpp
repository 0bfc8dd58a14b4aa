// tervane-flash: the firmware updater in a terminal. The same firmware
// service as the window (device monitor, upgrade run, USB flags reset), with
// a terminal shell receiving its events.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "catalog.h"
#include "commands.h"
#include "devsim/replay.h"
#include "devsim/scenario_text.h"
#include "exit_codes.h"
#include "history.h"
#include "interrupt.h"
#include "json_lines.h"
#include "one_updater.h"
#include "platform.h"
#include "program_log.h"
#include "session.h"
#include "simulation.h"
#include "vendor_library.h"

namespace {

using namespace tervane::flash;

std::vector<std::string> variantIdentifiers() {
    std::vector<std::string> ids;
    for (const auto& v : tervane::firmware::variants())
        ids.emplace_back(v.identifier);
    return ids;
}

// The separator goes before each item but the first, so an empty list gives an empty text.
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The whole scenario, as the simulator will read it, before anything starts:
// an option it would refuse leaves no device plugged, and the wait for one
// would only end in "no device".
const CLI::Validator kScenario(
    [](std::string& value) -> std::string {
        // In CLI11 a validator accepts by returning an empty string, so the error texts below are
        // passed on as they are. For a replay the options are parsed first, and the recording is
        // read only when they are valid.
        if (value.rfind("replay:", 0) == 0) {
            const auto replay = devsim::parseReplayOptions(std::string_view(value).substr(7));
            return replay.error.empty() ? devsim::readRecording(replay.options.file).error
                                        : replay.error;
        }
        const auto scenario = tervane::firmware::scenarioFor(value);
        if (!scenario) {
            // Only the part before the first semicolon is named: "foo;reboot=500" is reported as
            // 'foo'. Without a semicolon find() gives npos and substr() keeps the whole value.
            return "unknown variant '" + value.substr(0, value.find(';')) + "' (one of " +
                   joined(variantIdentifiers()) + ")";
        }
        return devsim::parseScenario(*scenario).error;
    },
    "");

// The limit keeps a wait well inside the range waitDuration() can convert. The message below
// spells the number out, so the two must be changed together.
constexpr double kMaxSeconds = 86400;
const CLI::Validator kSeconds(
    [](std::string& value) -> std::string {
        char* end = nullptr;
        errno = 0;
        const double seconds = std::strtod(value.c_str(), &end);
        // Each test catches something else: the empty value, for which strtod also stops at the
        // terminator; trailing text as in "30s"; a number out of range such as 1e999; and, through
        // the negated comparison, NaN as well as negative numbers.
        if (value.empty() || *end != '\0' || errno != 0 || !(seconds >= 0) ||
            seconds > kMaxSeconds) {
            return "wants a number of seconds from 0 to 86400, not '" + value + "'";
        }
        return {};
    },
    "");

// The message below repeats this number too.
constexpr int kMaxRetries = 100;
const CLI::Validator kRetries(
    [](std::string& value) -> std::string {
        int count = -1;
        const char* last = value.data() + value.size();
        const auto [end, error] = std::from_chars(value.data(), last, count);
        // from_chars stops at the first character it cannot use, so "3x" is caught by end != last.
        // An overflowing number sets error, and "-1" parses but fails the range test.
        if (error != std::errc() || end != last || count < 0 || count > kMaxRetries)
            return "wants a whole number from 0 to 100, not '" + value + "'";
        return {};
    },
    "");

// The library's files could not be written or loaded: nothing can work. The
// binding has written the reason to standard error just before.
void onLibraryUnusable(std::string_view) {
    // std::_Exit() below need not flush the standard streams, so both are flushed by hand;
    // printJsonResult() flushes its own line.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "tervane-flash: the update library cannot be used (the reason is above)\n");
    std::fflush(stderr);
    if (jsonOutput())
        printJsonResult(kExitNoLibrary);
    // Ends the process without running destructors or atexit handlers, so this function does not
    // return to the code that called it.
    std::_Exit(kExitNoLibrary);
}

// Prints and returns the code for main to return. It is used only for the arguments, before a
// Session exists or any device is held.
int usageError(const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "tervane-flash: %s; see tervane-flash --help\n", what.c_str());
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    platform::ignoreBrokenPipes();
    CLI::App app{
        "tervane-flash: updates the firmware of a guitar controller or dongle in update mode,\n"
        "from a terminal, through the same firmware service as the tervane-updater window.",
        "tervane-flash"};
    // The two texts are joined at compile time, so TERVANE_VERSION must be a string literal.
    app.set_version_flag("--version", "tervane-flash " TERVANE_VERSION);
    // CLI11 copies the footer and the fallthrough setting into a subcommand when it is created, so
    // both must be set before the first add_subcommand().
    app.footer(kExitCodeHelp);
    // Exactly one command must be given, so only one of the parsed() branches at the end of main
    // applies.
    app.require_subcommand(1);
    // Global options are accepted after the command too.
    app.fallthrough();

    std::string simulate;
    LibraryLogOptions log;
    app.add_option("--simulate", simulate,
                   "Simulated devices, as TERVANE_SIMULATE: a variant, then scenario options\n"
                   "(plug=MS;latency=US|usb-fs;reboot=MS;fault=CHIPID:POINT[:BLOCK]...),\n"
                   "checked whole before anything starts; or replay:FILE[;speed=recorded], a\n"
                   "recording (--record) played back as the device")
        ->type_name("VARIANT[;options]")
        ->check(kScenario);
    std::string record;
    app.add_option("--record", record,
                   "Record every call the update library makes on the devices to FILE, for a\n"
                   "bug report or a replay (--simulate replay:FILE); docs/recording.md")
        ->type_name("FILE");
    app.add_option("--log-file", log.file,
                   "Keep the update library's log in PATH, for bug reports (appended to)")
        ->type_name("PATH");
    app.add_flag("--verbose", log.verbose, "Show the update library's own messages");
    bool json = false;
    app.add_flag("--json", json,
                 "One JSON object per line on standard output, ending with the result\n"
                 "(docs/json-output.md); messages go to standard error");

    // The options are bound to these fields by reference, so the structs must live until parsing
    // is done. capture_default_str() shows a field's initial value in the help, which leaves
    // commands.h as the one place to change a default.
    ListOptions listOptions;
    CLI::App* list = app.add_subcommand(
        "list", "List the variants whose device in update mode is connected now");
    list->add_option("--wait", listOptions.waitSeconds, "Wait up to SECONDS for a device to appear")
        ->type_name("SECONDS")
        ->check(kSeconds)
        ->capture_default_str();

    FlashOptions flashOptions;
    // A footer of its own replaces the inherited one, so the exit code table is added again.
    CLI::App* flash =
        app.add_subcommand("flash", "Wait for a device in update mode, then flash it");
    // Several variants share chips, so one device may answer as several.
    flash->footer(
        "When the device answers as several variants (their chip lists overlap), --variant\n"
        "names the one to flash; with --simulate the simulated variant is the device.\n\n" +
        std::string(kExitCodeHelp));
    // With this check runFlash() gets either an identifier from the catalog or an empty string,
    // when the option was not given.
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
    flash
        ->add_option("--retries", flashOptions.retries,
                     "After a failed update, wait (up to the --wait) for the device to come back\n"
                     "in update mode and flash it again, up to N times")
        ->type_name("N")
        ->check(kRetries)
        ->capture_default_str();

    CLI::App* check = app.add_subcommand(
        "check", "Run the update library's image check on every variant's embedded images");
    HistoryOptions historyOptions;
    CLI::App* history = app.add_subcommand(
        "history", "Show the update runs recorded on this computer, newest last");
    // The range starts at 1, so a limit of 0 is a usage error and not an empty table.
    history->add_option("--limit", historyOptions.limit, "Show the newest N runs")
        ->type_name("N")
        ->check(CLI::Range(std::size_t{1}, tervane::firmware::kHistoryRuns))
        ->capture_default_str();
    CLI::App* prepare = app.add_subcommand(
        "prepare",
        "Reset the USB flags Windows keeps for the devices (asks for administrator rights)");
    std::string prepareReport;  // set by the copy that starts an elevated one
    // An empty group name hides the option from the help.
    prepare->add_option("--report", prepareReport)->group("");

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // Success derives from ParseError in CLI11, so this handler has to stand first. app.exit()
        // prints the requested text and returns 0.
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        // CLI11 reports an unknown command word as a missing command; name
        // the word instead.
        const std::vector<std::string> extra = app.remaining();
        return usageError(extra.empty() ? e.what()
                                        : "unknown command or argument: " + extra.front());
    }
    // Tested after parsing, since --json may stand before or after the command.
    if (json && prepare->parsed())
        return usageError("--json is not given to prepare");
    if (!log.file.empty()) {
        // Refused now rather than lost at the end: the library's writer
        // appends to it in the background.
        std::FILE* file = std::fopen(log.file.c_str(), "ab");
        // Opening in append mode creates a missing file and leaves the content of an existing one
        // alone.
        if (file == nullptr)
            return usageError("--log-file: cannot write " + log.file + ": " + std::strerror(errno));
        std::fclose(file);
    }
    if (!record.empty()) {
        // Unlike the log, an existing recording is emptied here, before the command has started.
        std::FILE* file = std::fopen(record.c_str(), "wb");
        if (file == nullptr)
            return usageError("--record: cannot write " + record + ": " + std::strerror(errno));
        std::fclose(file);
    }

    try {
        // The order of these steps matters: the output mode is set before a command can print, and
        // the signal handling, the program log and the fatal notice are in place before the
        // Session is built.
        setJsonOutput(json);
        watchInterrupts();
        installProgramLog();
        tervane::kvt::setFatalNotice(&onLibraryUnusable);
        // Without the option the variable is left as it is, so a TERVANE_SIMULATE inherited from
        // the caller stays in force. The same goes for TERVANE_RECORD below.
        if (!simulate.empty())
            platform::setEnvironment("TERVANE_SIMULATE", simulate);
        if (!record.empty())
            platform::setEnvironment("TERVANE_RECORD", record);
        // The library marks the console with an empty line around some of
        // its messages: in a terminal program they only split its output.
        platform::setEnvironment("KVTAPP_CONSOLE_MARKS", "0");
        // prepare and history come before the Session, so they work without one and without
        // holding the devices.
        if (prepare->parsed())
            finish(runPrepare(prepareReport));
        if (history->parsed())
            finish(runHistory(historyOptions));
        // Done before the Session is built, so a second updater is turned away first. check reads
        // embedded images only and does not need the devices.
        if (list->parsed() || flash->parsed())
            holdDevicesOrExit();
        Session session(log);
        if (list->parsed())
            finish(runList(session, listOptions));
        if (flash->parsed())
            finish(runFlash(session, flashOptions));
        if (check->parsed())
            finish(runCheck(session));
    } catch (const tervane::kvt::LoadError& e) {
        // The reason goes out first, because the notice that follows says it is above. The process
        // ends there with code 4, not with the 1 of the next handler.
        std::fprintf(stderr, "%s\n", e.what());
        onLibraryUnusable(e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tervane-flash: %s\n", e.what());
        // Other errors share the code of a failed update, and going through finish() gives them a
        // result line under --json too.
        finish(kExitUpdateFailed);
    }
    return kExitUsage;
}
