// The firmware service as the commands use it: the simulation applied, the
// library loaded with its log routed, and the device monitor started with the
// terminal shell, through the same service operations as the window. (The
// update run is called directly, for its result code: command_flash.cpp.)
#pragma once

#include <memory>
#include <string>

#include "command_handler.h"
#include "library_log.h"
#include "terminal_shell.h"

namespace tervane::flash {

class Session {
public:
    explicit Session(const LibraryLogOptions& log);

    TerminalShell& shell() { return *shell_; }
    const std::shared_ptr<TerminalShell>& shellRef() const { return shell_; }

private:
    commands::Actions actions_;
    std::shared_ptr<TerminalShell> shell_;
};

// The variant TERVANE_SIMULATE names (its text before any ';'), or -1.
int simulatedVariant();

// Ends the process with `code`: the library's threads keep running, so
// nothing is joined and no static destructor runs. With --json the result
// line goes out first; the log file, when there is one, is flushed first.
[[noreturn]] void finish(int code);

}  // namespace tervane::flash
