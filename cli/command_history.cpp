/*
 * Prints the last recorded update runs, up to the given limit, as JSON lines or as a table.
 * runHistory reads the whole file first and then picks the tail. JSON output passes each record on
 * with its fields intact apart from its type, while the table goes through the helpers, which
 * check each field and show "?" for one that is missing or of the wrong type. Warnings and errors
 * go to standard error, apart from the listing.
 */
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "history.h"
#include "json_lines.h"

namespace tervane::flash {
namespace {

// Seconds since the epoch of "2026-12-14T07:44:00Z", or nothing.
std::optional<long long> secondsOf(const nlohmann::json& run, const char* key) {
    const auto it = run.find(key);
    if (it == run.end() || !it->is_string())
        return std::nullopt;
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (std::sscanf(it->get_ref<const std::string&>().c_str(), "%d-%u-%uT%u:%u:%uZ", &y, &mo, &d,
                    &h, &mi, &s) != 6) {
        return std::nullopt;
    }
    const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(mo),
                                          std::chrono::day(d)};
    // Rejects dates that parse but do not exist, such as month 13 or 30 February.
    if (!day.ok())
        return std::nullopt;
    // For example, 1970-01-02T00:01:05Z gives 86400 + 65 = 86465.
    return std::chrono::sys_days(day).time_since_epoch() / std::chrono::seconds(1) + h * 3600 +
           mi * 60 + s;
}

// A field as the table shows it: cut to a column's worth, so that a line
// written by something else cannot flood the terminal.
std::string textOf(const nlohmann::json& run, const char* key) {
    constexpr std::size_t kLongest = 40;
    const auto it = run.find(key);
    if (it == run.end() || !it->is_string())
        return "?";
    const std::string& text = it->get_ref<const std::string&>();
    // A longer text keeps 37 characters plus the three dots, 40 in all.
    return text.size() <= kLongest ? text : text.substr(0, kLongest - 3) + "...";
}

// "3/3 updated", "1/3 updated, 2 unknown", "1/2 updated, 1 not seen".
std::string chipsOf(const nlohmann::json& run) {
    const auto it = run.find("chips");
    if (it == run.end() || !it->is_array())
        return "?";
    int updated = 0, unknown = 0, notSeen = 0;
    for (const nlohmann::json& chip : *it) {
        // An entry that is no object, or has no outcome text, becomes "?" and is counted as
        // unknown. Any other outcome shows only as a gap between the updated count and the total.
        const std::string outcome = chip.is_object() ? textOf(chip, "outcome") : "?";
        updated += outcome == "updated";
        unknown += outcome == "unknown" || outcome == "?";
        notSeen += outcome == firmware::kNotSeen;
    }
    // One chip updated, one not seen and one unknown give "1/3 updated, 1 not seen, 1 unknown".
    std::string text = std::to_string(updated) + "/" + std::to_string(it->size()) + " updated";
    if (notSeen > 0)
        text += ", " + std::to_string(notSeen) + " not seen";
    if (unknown > 0)
        text += ", " + std::to_string(unknown) + " unknown";
    return text;
}

std::string resultOf(const nlohmann::json& run) {
    std::string name = textOf(run, "resultName");
    constexpr std::string_view kPrefix = "UPDATE_RESULT_";
    // UPDATE_RESULT_SUCCESS becomes SUCCESS, which fits the 9-character column; a name without the
    // prefix, "?" included, stays as it is.
    if (name.starts_with(kPrefix))
        name.erase(0, kPrefix.size());
    return name;
}

void warn(const std::string& message) {
    std::fprintf(stderr, "tervane-flash: %s\n", message.c_str());
}

}  // namespace

int runHistory(const HistoryOptions& options) {
    const std::filesystem::path file = firmware::historyPath();
    if (file.empty()) {
        warn(std::string("no update history: ") + firmware::kNoDataFolder);
        return kExitUpdateFailed;
    }
    std::string error;
    std::vector<nlohmann::json> runs = firmware::readHistory(file, &warn, &error);
    if (!error.empty()) {
        warn(error);
        return kExitUpdateFailed;
    }
    // The comparison comes first because an unsigned subtraction would wrap when there are fewer
    // runs than the limit. With 25 runs and a limit of 10, output starts at index 15.
    const std::size_t first =
        runs.size() > options.limit ? runs.size() - options.limit : std::size_t{0};
    if (jsonOutput()) {
        for (std::size_t i = first; i < runs.size(); ++i) {
            nlohmann::json line = {{"type", "run"}};
            line.update(runs[i]);
            // Set again because update() overwrites it with any "type" the record itself holds.
            line["type"] = "run";
            printJsonLine(line);
        }
        return kExitSuccess;
    }
    // Only the table says so in words: with JSON output an empty history prints no line and still
    // succeeds.
    if (runs.empty()) {
        std::printf("No update run recorded yet (%s).\n", file.string().c_str());
        return kExitSuccess;
    }
    std::printf("%-20s  %-18s  %-9s  %-22s  %s\n", "TIME (UTC)", "VARIANT", "RESULT", "CHIPS",
                "DURATION");
    for (std::size_t i = first; i < runs.size(); ++i) {
        const nlohmann::json& run = runs[i];
        const auto start = secondsOf(run, "start");
        const auto end = secondsOf(run, "end");
        // Both times must parse, so a run without a recorded end shows "?" here.
        const std::string duration =
            start && end ? std::to_string(*end - *start) + " s" : std::string("?");
        std::printf("%-20s  %-18s  %-9s  %-22s  %s\n", textOf(run, "start").c_str(),
                    textOf(run, "variant").c_str(), resultOf(run).c_str(), chipsOf(run).c_str(),
                    duration.c_str());
    }
    return kExitSuccess;
}

}  // namespace tervane::flash
