// tervane-flash's exit codes, the contract with the scripts that call it.
#pragma once

namespace tervane::flash {

enum ExitCode : int {
    kExitSuccess = 0,
    kExitUpdateFailed = 1,   // also: an image the library rejected in "check"
    kExitUsage = 2,          // bad arguments, or --variant does not fit the device found
    kExitNoDevice = 3,       // no device in update mode within the wait
    kExitNoLibrary = 4,      // the update library could not be written or loaded
    kExitLocked = 5,         // another Tervane program holds the devices
    kExitHangup = 129,       // stopped by SIGHUP (the terminal closed; on Windows: the console
                             // window closed, the user logged off or the system shut down)
    kExitInterrupted = 130,  // stopped with Ctrl-C
    kExitTerminated = 143    // stopped by SIGTERM
};

// The table printed by --help and kept in the README.
inline constexpr const char* kExitCodeHelp =
    "Exit codes:\n"
    "  0    success\n"
    "  1    update failed (\"check\": an image was rejected; \"history\": it cannot be read)\n"
    "  2    usage error (bad arguments, or --variant does not fit the device found)\n"
    "  3    no device in update mode within the wait\n"
    "  4    the update library could not be written or loaded\n"
    "  5    another Tervane updater is running (list, flash): close it first\n"
    "       (or the device lock file cannot be used)\n"
    "  129  stopped by SIGHUP (terminal closed; Windows: console closed, logoff, shutdown)\n"
    "  130  stopped with Ctrl-C\n"
    "  143  stopped by SIGTERM\n";

}  // namespace tervane::flash
