// The program's log kept in a file a user can send: every line the program
// logs (and the update library's messages, through the same logger) goes to
// standard output and to <folder>/tervane-updater.log, where the folder is
// %LOCALAPPDATA%\Tervane\logs on Windows and $XDG_STATE_HOME/tervane
// (default ~/.local/state/tervane) elsewhere. The last kKeptRuns runs are
// kept (tervane-updater.1.log is the run before this one); one run writes at
// most kMaxBytes, then a last line says the rest was left out.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace tervane::window {

inline constexpr int kKeptRuns = 5;
inline constexpr std::size_t kMaxBytes = 8u << 20;

// Where this run's log goes (decided from the environment; nothing made).
std::filesystem::path logFilePath();

// Moves the earlier runs' files along, opens this run's file and taps the
// process-wide logger into it. Call once, after logging::install. Returns
// false (and logs why) when the file cannot be written; the program goes on.
bool startLogFile();

// "Details are in <file>." once the file is open; empty before or without.
std::string logFileNote();

}  // namespace tervane::window
