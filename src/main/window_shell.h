// The program's window: one frameless web view showing the page, with the
// bridge between the page and the command handler. One implementation per
// platform (shell_gtk.cpp, shell_wv2.cpp); the UI thread is the thread that
// calls create() and run().
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bridge.h"
#include "page_assets.h"
#include "shell.h"

namespace tervane::window {

struct WindowOptions {
    std::string label = "main";
    std::string title = "tervane-updater";
    int width = 800;  // inner size, logical pixels
    int height = 405;
    std::string entry = "index.html";
    PageFiles files;
    CommandFn commands;
    std::string pageStateFile;  // see pageStateFileFromEnvironment()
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
inline constexpr const char* kFatalMessageTitle = "Tervane Updater - error";

// The main window's class on Windows (the fatal message finds its owner by it).
inline constexpr wchar_t kMainWindowClass[] = L"TervaneUpdaterWindow";

}  // namespace tervane::window
