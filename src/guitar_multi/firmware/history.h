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

// The history keeps this many runs, the newest.
inline constexpr std::size_t kHistoryRuns = 1000;

// $XDG_DATA_HOME/tervane/history.jsonl (~/.local/share when unset), or
// %LOCALAPPDATA%\Tervane\history.jsonl on Windows. Empty when neither the
// variable nor a home folder is known.
std::filesystem::path historyPath();

// The library's name of an update result code ("UPDATE_RESULT_SUCCESS"...).
const char* updateResultName(int code);

// Appends one run as one line, with a single write to a file opened for
// appending, then keeps only the newest kHistoryRuns (rewritten to a
// temporary file that replaces it). Any failure is one warning in the log;
// nothing is thrown.
void appendHistory(const nlohmann::json& run, const std::filesystem::path& file = historyPath());

// The runs in the file, oldest first. A line that is not a JSON object is
// skipped, with one warning each through `warn`.
std::vector<nlohmann::json> readHistory(const std::filesystem::path& file,
                                        void (*warn)(const std::string& message));

// "2026-12-14T07:44:00Z"
std::string utcTimestamp(std::chrono::system_clock::time_point at);

}  // namespace tervane::firmware
