/*
 * Copies the lines the logger hands out into a file for the current run. startLogFile finds the
 * folder, shifts the earlier runs' files, opens a new one and taps the logger, which then calls
 * writeLine with each line. The open file, its byte count and the note are globals guarded by
 * g_mutex, since lines come from whichever thread logs.
 */
#include "log_file.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

#include "logger.h"

namespace tervane::window {
namespace {

namespace fs = std::filesystem;

const logging::Logger kLog("ui::log_file");

std::mutex g_mutex;
std::FILE* g_file = nullptr;
std::size_t g_written = 0;
bool g_full = false;
std::string g_note;

fs::path fromEnvironment(const char* name) {
#if defined(_WIN32)
    const std::wstring wide(name, name + std::char_traits<char>::length(name));
    const wchar_t* value = _wgetenv(wide.c_str());
    return value && *value ? fs::path(value) : fs::path();
#else
    const char* value = std::getenv(name);
    return value && *value ? fs::path(value) : fs::path();
#endif
}

std::string text(const fs::path& path) {
    const std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
}

fs::path runFile(const fs::path& folder, int run) {
    return folder /
           (run == 0 ? "tervane-updater.log" : "tervane-updater." + std::to_string(run) + ".log");
}

// Runs inside the logger's sink with the sink's mutex held, so logging from here would deadlock.
void writeLine(std::string_view line) {
    std::lock_guard lock(g_mutex);
    if (!g_file || g_full)
        return;
    // Checked before writing, so a line is never cut in two: with 8,388,600 bytes written, a
    // 20-byte line would pass the limit of 8,388,608, and the closing notice goes in instead.
    // g_full then keeps out later, shorter lines too.
    if (g_written + line.size() > kMaxBytes) {
        static constexpr std::string_view kCut = "(the log of this run ends here: size limit)\n";
        std::fwrite(kCut.data(), 1, kCut.size(), g_file);
        std::fflush(g_file);
        g_full = true;
        return;
    }
    std::fwrite(line.data(), 1, line.size(), g_file);
    // Flushed line by line: the process may end without running destructors.
    std::fflush(g_file);
    g_written += line.size();
}

}  // namespace

fs::path logFilePath() {
#if defined(_WIN32)
    fs::path base = fromEnvironment("LOCALAPPDATA");
    if (base.empty())
        return {};
    return base / "Tervane" / "logs" / "tervane-updater.log";
#else
    fs::path base = fromEnvironment("XDG_STATE_HOME");
    if (base.empty()) {
        const fs::path home = fromEnvironment("HOME");
        if (home.empty())
            return {};
        base = home / ".local" / "state";
    }
    return base / "tervane" / "tervane-updater.log";
#endif
}

bool startLogFile() {
    const fs::path path = logFilePath();
    if (path.empty()) {
        kLog.error("no folder for the log file (LOCALAPPDATA, XDG_STATE_HOME or HOME unset)");
        return false;
    }
    const fs::path folder = path.parent_path();
    std::error_code error;
    fs::create_directories(folder, error);
    // The oldest run goes, the others move one place along.
    fs::remove(runFile(folder, kKeptRuns - 1), error);
    // Goes from the highest number down so that no rename lands on a file still to be moved: 3 to
    // 4, 2 to 3, 1 to 2, then 0 to 1. Errors are ignored because the first few runs have gaps.
    for (int run = kKeptRuns - 2; run >= 0; --run)
        fs::rename(runFile(folder, run), runFile(folder, run + 1), error);
#if defined(_WIN32)
    std::FILE* file = _wfopen(path.c_str(), L"wb");
#else
    std::FILE* file = std::fopen(path.c_str(), "wb");
#endif
    if (!file) {
        kLog.error("cannot write the log file", {{"path", text(path)}});
        return false;
    }
    {
        std::lock_guard lock(g_mutex);
        g_file = file;
        g_note = "Details are in " + text(path) + ".";
    }
    // Must stay outside the lock above: writeLine takes g_mutex while the sink's mutex is held,
    // and setTap takes the sink's mutex, so holding g_mutex here could deadlock.
    logging::output().setTap(&writeLine);
    return true;
}

std::string logFileNote() {
    std::lock_guard lock(g_mutex);
    return g_note;
}

}  // namespace tervane::window
