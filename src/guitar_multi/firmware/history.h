// The update history: one JSON line per update run, in the user's data
// folder, written by the upgrade run for both front ends. Writing it never
// fails a run; reading it skips lines it cannot read.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tervane::firmware {

// A chip's outcome when the run began after it: it was not in update mode,
// so it is taken to have been updated by an earlier run.
inline constexpr const char* kNotSeen = "not seen, assumed updated before";

// The history keeps this many runs, the newest.
inline constexpr std::size_t kHistoryRuns = 1000;

// $XDG_DATA_HOME/tervane/history.jsonl (~/.local/share when unset), or
// %LOCALAPPDATA%\Tervane\history.jsonl on Windows. Empty when neither the
// variable nor a home folder is known.
std::filesystem::path historyPath();

// The library's name of an update result code ("UPDATE_RESULT_SUCCESS"...).
const char* updateResultName(int code);

// Appends one run as one line, under a lock on history.jsonl.lock that every
// writer takes (flock, LockFileEx), then keeps only the newest kHistoryRuns
// (rewritten to a temporary file of this writer's own that replaces it). A
// write cut short is taken back, and a file left without its last newline
// gets one before the line. Only a line that was not written is a warning
// in the log; nothing is thrown.
void appendHistory(const nlohmann::json& run, const std::filesystem::path& file = historyPath());

// A history line longer than this is not a run this program wrote: it is
// skipped unread.
inline constexpr std::size_t kHistoryLineLimit = 64 * 1024;

// Why no history can be kept when historyPath() is empty.
inline constexpr const char* kNoDataFolder =
    "no user data folder is known (neither XDG_DATA_HOME nor HOME is set)";

// The runs in the file, oldest first; none when it does not exist. A line
// that is not a JSON object, or is longer than kHistoryLineLimit, is skipped,
// with one warning each through `warn`. A file that exists but cannot be
// read (no permission, a folder in its place) gives no runs and sets
// `error` to a message naming it.
std::vector<nlohmann::json> readHistory(const std::filesystem::path& file,
                                        void (*warn)(const std::string& message),
                                        std::string* error = nullptr);

// "2026-12-14T07:44:00Z"
std::string utcTimestamp(std::chrono::system_clock::time_point at);

}  // namespace tervane::firmware
