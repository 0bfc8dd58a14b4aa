// tervane-updater: the logger, then the window with the page and the command
// handler, then the event loop until the window closes. The only argument
// read is --help.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "chip_trace.h"
#include "command_handler.h"
#include "events.h"
#include "log_file.h"
#include "logger.h"
#include "one_window.h"
#include "page_assets.h"
#include "service_actions.h"
#include "task_pool.h"
#include "vendor_library.h"
#include "window_shell.h"

namespace {

int startupFailure(const char* stage, const char* error) {
    std::fprintf(stderr, "tervane-updater: start-up failed: %s: %s\n", stage, error);
    std::fflush(stderr);
    return EXIT_FAILURE;
}

// The update library's messages go to the program's log (and so to its
// file), its protocol trace as debug lines; its own file sits beside ours.
void TERVANE_KVT_CALL libraryMessage(void*, int level, const char* message, bool) {
    static const tervane::logging::Logger log("KVTApp");
    if (message == nullptr)
        return;
    if (level == 2)
        log.error(message);
    else if (level == 4)
        log.debug(message);
    else
        log.info(message);
}

void routeLibraryLog() {
    static const bool routed = [] {
        const auto folder = tervane::window::logFilePath().parent_path() / "KVTApp.log.txt";
        const auto utf8 = folder.u8string();
        // Through the firmware service, which follows the run's chip trace.
        tervane::firmware::routeLibraryLog(tervane::kvt::vendorLibraryOrExit(), &libraryMessage,
                                           std::string(utf8.begin(), utf8.end()), 2000000);
        return true;
    }();
    (void)routed;
}

int help() {
    const auto utf8 = tervane::window::logFilePath().u8string();
    std::printf(
        "Usage: tervane-updater\n"
        "Updates the firmware of Tervane guitar controllers, in a window.\n\n"
        "The log of each run is kept in\n  %s\n"
        "with the %d runs before it beside it (tervane-updater.1.log is the last one).\n"
        "Send these files with a report of a problem.\n",
        std::string(utf8.begin(), utf8.end()).c_str(), tervane::window::kKeptRuns - 1);
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tervane;
    if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h"))
        return help();
    try {
        logging::install(logging::settingsFromEnvironment());
    } catch (const std::exception& e) {
        return startupFailure("cannot install the logger", e.what());
    }
    window::startLogFile();

    // A program ending for good (the update library cannot be written or
    // loaded, say) tells the user in a dialog: nobody reads standard error.
    kvt::setFatalNotice(&window::showFatalMessage);
    window::becomeTheOnlyWindow();

    // Never destroyed: the process ends without joining any thread, so the
    // pool's workers end with it.
    auto* pool = new commands::TaskPool();
    commands::Actions actions = guitar_multi::serviceActions();
    actions.monitorStart = [start = actions.monitorStart](const shell::ShellRef& window) {
        routeLibraryLog();  // loads the library, before any manager exists
        start(window);
    };
    const commands::CommandHandler handler(std::move(actions), *pool);

    window::WindowOptions options;
    options.files = window::embeddedPageFile;
    options.commands = [&handler](std::string_view name, const nlohmann::json& args,
                                  shell::ShellRef window, commands::Responder respond) {
        handler.handle(name, args, std::move(window), std::move(respond));
    };
    options.pageStateFile = window::pageStateFileFromEnvironment();
    options.lastRun = []() -> std::optional<window::RunView> {
        const auto run = firmware::lastRun();
        if (!run)
            return std::nullopt;
        return window::RunView{run->variant, run->percent, run->running, run->succeeded};
    };
    options.pageReady = [](const shell::ShellRef& window) { firmware::replayStates(*window); };

    try {
        const auto shell = window::WindowShell::create(std::move(options));
        shell->run();
    } catch (const std::exception& e) {
        return startupFailure("the window shell", e.what());
    }

    // The window is closed: end now, even while an upgrade thread or the
    // update library's threads are still running. Nothing is joined, and no
    // static destructor runs under their feet.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}
