#include "program_log.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <string>

#include "library_log.h"
#include "logger.h"
#include "platform.h"

namespace tervane::flash {
namespace {

constexpr int kNoResult = -1;
std::atomic<int> g_lastResult{kNoResult};

void onPlainLine(std::string_view line) {
    if (const auto code = parseUpdateResult(line))
        g_lastResult.store(*code);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    keepInLogFile(line);
}

}  // namespace

void installProgramLog() {
    logging::Settings settings = logging::settingsFromEnvironment();
    settings.colour = settings.colour && platform::isTerminal(stderr);
    logging::install(std::move(settings), [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });
    logging::output().setTap(&onPlainLine);
}

std::optional<int> parseUpdateResult(std::string_view line) {
    constexpr std::string_view kMarker = "Update failed with result code: ";
    const std::size_t at = line.find(kMarker);
    if (at == std::string_view::npos)
        return std::nullopt;
    const char* first = line.data() + at + kMarker.size();
    const char* last = line.data() + line.size();
    int code = 0;
    const auto [end, error] = std::from_chars(first, last, code);
    if (error != std::errc() || end == first)
        return std::nullopt;
    return code;
}

std::optional<int> lastUpdateResult() {
    const int code = g_lastResult.load();
    return code == kNoResult ? std::nullopt : std::optional<int>(code);
}

void clearUpdateResult() {
    g_lastResult.store(kNoResult);
}

const char* updateResultName(int code) {
    switch (code) {
        case 0:
            return "UPDATE_RESULT_FAILED";
        case 1:
            return "UPDATE_RESULT_NO_DEVICE";
        case 2:
            return "UPDATE_RESULT_BAD_IMAGE";
        case 3:
            return "UPDATE_RESULT_BUSY";
        case 4:
            return "UPDATE_RESULT_SUCCESS";
        default:
            return "unknown result";
    }
}

}  // namespace tervane::flash
