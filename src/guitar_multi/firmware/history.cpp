#include "history.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "logger.h"

namespace tervane::firmware {
namespace {

const logging::Logger kLog("ui::guitar_multi::firmware");

std::filesystem::path environmentPath(const char* name) {
#ifdef _WIN32
    // The wide form: a user folder may hold any character.
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(wide.c_str(), value, 32768);
    if (length == 0 || length >= 32768)
        return {};
    return std::filesystem::path(std::wstring(value, length));
#else
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::filesystem::path(value)
                                              : std::filesystem::path();
#endif
}

void warnOnce(const std::string& what) {
    kLog.warn("The update history was not written: " + what);
}

// Keeps the newest kHistoryRuns lines; the rest go with one rename, so a
// reader sees the old file or the new one, never half of one.
void trim(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            lines.push_back(std::move(line));
    }
    in.close();
    if (lines.size() <= kHistoryRuns)
        return;
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (std::size_t i = lines.size() - kHistoryRuns; i < lines.size(); ++i)
            out << lines[i] << '\n';
        out.flush();
        if (!out)
            throw std::runtime_error("cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, file);
}

}  // namespace

std::filesystem::path historyPath() {
#ifdef _WIN32
    const std::filesystem::path base = environmentPath("LOCALAPPDATA");
    return base.empty() ? base : base / "Tervane" / "history.jsonl";
#else
    std::filesystem::path base = environmentPath("XDG_DATA_HOME");
    if (base.empty() || base.is_relative()) {
        const std::filesystem::path home = environmentPath("HOME");
        if (home.empty())
            return {};
        base = home / ".local" / "share";
    }
    return base / "tervane" / "history.jsonl";
#endif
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
        case 5:
            return "UPDATE_RESULT_WRONG_DEVICE";
        default:
            return "unknown result";
    }
}

std::string utcTimestamp(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

void appendHistory(const nlohmann::json& run, const std::filesystem::path& file) {
    try {
        if (file.empty()) {
            warnOnce("no user data folder is known");
            return;
        }
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
        const std::string line = run.dump() + "\n";
#ifdef _WIN32
        std::FILE* out = _wfopen(file.c_str(), L"ab");
#else
        std::FILE* out = std::fopen(file.c_str(), "ab");
#endif
        if (out == nullptr) {
            warnOnce("cannot open " + file.string());
            return;
        }
        // One buffer larger than the line: the line leaves in one write, so
        // two programs appending at once never interleave their lines.
        std::vector<char> buffer(line.size() + 1);
        std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
        const bool written = std::fwrite(line.data(), 1, line.size(), out) == line.size();
        const bool closed = std::fclose(out) == 0;
        if (!written || !closed) {
            warnOnce("cannot write " + file.string());
            return;
        }
        trim(file);
    } catch (const std::exception& e) {
        warnOnce(e.what());
    }
}

std::vector<nlohmann::json> readHistory(const std::filesystem::path& file,
                                        void (*warn)(const std::string& message)) {
    std::vector<nlohmann::json> runs;
    std::ifstream in(file, std::ios::binary);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.empty())
            continue;
        nlohmann::json run = nlohmann::json::parse(line, nullptr, false);
        if (run.is_object()) {
            runs.push_back(std::move(run));
        } else if (warn != nullptr) {
            warn(file.string() + ":" + std::to_string(number) + ": not a run, skipped");
        }
    }
    return runs;
}

}  // namespace tervane::firmware
