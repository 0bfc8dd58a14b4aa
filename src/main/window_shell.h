// The program's window: one frameless web view showing the page, with the
// bridge between the page and the command handler. One implementation per
// platform (shell_gtk.cpp, shell_wv2_*.cpp); the UI thread is the thread that
// calls create() and run().
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bridge.h"
#include "page_assets.h"
#include "shell.h"

namespace tervane::window {

// The firmware update as the window needs it when the page cannot show it:
// a close must then be confirmed by the user, and without a page the window
// shows this itself.
struct RunView {
    std::string variant;  // the device's name as users know it
    double percent = 0;
    bool running = false;
    bool succeeded = false;  // meaningful once running is false
};

// The plain text the window shows in place of the page during a run, and
// once it has ended.
inline std::string nativeStatusText(const RunView& run) {
    if (!run.running)
        return run.succeeded ? "The update of the " + run.variant + " is complete."
                             : "The update of the " + run.variant +
                                   " failed. Reconnect the controller and update it again.";
    char percent[16];
    std::snprintf(percent, sizeof percent, "%.0f %%", run.percent);
    return run.variant + "\nUpdating... " + percent;
}

// The question a close gets while an update runs, from the shell itself,
// whatever the page says or fails to say.
inline constexpr const char* kCloseDuringUpdate =
    "An update is running. Closing now can leave the controller unusable until it is updated "
    "again.";
inline constexpr const char* kKeepUpdating = "Keep updating";
inline constexpr const char* kCloseAnyway = "Close anyway";

struct WindowOptions {
    std::string label = "main";
    std::string title = "tervane-updater";
    int width = 800;  // inner size, logical pixels
    int height = 405;
    std::string entry = "index.html";
    PageFiles files;
    CommandFn commands;
    std::string pageStateFile;  // see pageStateFileFromEnvironment()
    // The update in progress, or the last one (nothing before the first).
    std::function<std::optional<RunView>()> lastRun;
    // A page's bridge is up (first load, a reload, a new web view): the
    // backend tells it where things stand.
    std::function<void(const shell::ShellRef&)> pageReady;
};

// A window shell that cannot start: no display, no web view runtime. The
// message carries the underlying error.
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WindowShell : public shell::Shell {
public:
    // Creates the window and starts loading the page. Throws StartupError.
    static std::shared_ptr<WindowShell> create(WindowOptions options);

    // Runs the event loop until the window has been closed.
    virtual void run() = 0;

    // Closes the window from any thread; run() then returns.
    virtual void close() = 0;
};

// Shows a message that ends the program (the update library cannot be
// written or loaded, for example) in a native dialog and returns once the
// user has dismissed it. Installed as the binding's fatal notice by main.
// On GTK only the UI thread shows it; elsewhere it returns at once.
void showFatalMessage(std::string_view message);
inline constexpr const char* kProgramName = "Tervane Updater";
inline constexpr const char* kFatalMessageTitle = "Tervane Updater - error";

}  // namespace tervane::window
