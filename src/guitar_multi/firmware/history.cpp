#include "history.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <atomic>
#include <optional>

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

// The history's lock: a file beside it that is never replaced, so every
// writer, whichever copy of the history it opened, waits for the same one.
// Appends and trims happen under it; without it (a folder that refuses the
// file) the line is still appended, and the trim is left to a later run.
class HistoryLock {
public:
    explicit HistoryLock(const std::filesystem::path& file) {
        std::filesystem::path path = file;
        path += ".lock";
#ifdef _WIN32
        handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE)
            return;
        OVERLAPPED whole{};
        held_ = LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
#else
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ < 0)
            return;
        int status;
        while ((status = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        held_ = status == 0;
#endif
    }
    ~HistoryLock() {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);  // releases the lock
#else
        if (fd_ >= 0)
            ::close(fd_);  // releases the lock
#endif
    }
    HistoryLock(const HistoryLock&) = delete;
    HistoryLock& operator=(const HistoryLock&) = delete;
    bool held() const {
        return held_;
    }

private:
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
    bool held_ = false;
};

// A name no other writer uses at the same time, beside the file.
std::filesystem::path temporaryFor(const std::filesystem::path& file) {
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    const unsigned long process = GetCurrentProcessId();
#else
    const unsigned long process = static_cast<unsigned long>(::getpid());
#endif
    std::filesystem::path temporary = file;
    temporary += ".tmp-" + std::to_string(process) + "-" + std::to_string(counter++);
    return temporary;
}

// Keeps the newest kHistoryRuns lines; the rest go with one rename, so a
// reader sees the old file or the new one, never half of one. Only under the
// lock: another writer's line appended meanwhile would be lost.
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
    const std::filesystem::path temporary = temporaryFor(file);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (std::size_t i = lines.size() - kHistoryRuns; i < lines.size(); ++i)
            out << lines[i] << '\n';
        out.flush();
        if (!out) {
            out.close();
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            throw std::runtime_error("cannot write " + temporary.string());
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, file, error);
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw std::runtime_error("cannot replace " + file.string() + ": " + error.message());
    }
}

// Appends `line` (ending in a newline) to the file. A file that does not end
// in a newline (an earlier write cut short) gets one first, so the line
// stands on its own. A write cut short (a full disk, a file-size limit) is
// undone when the lock is held, so no partial line stays behind. Returns
// why the line was not written, or nothing.
std::optional<std::string> appendLine(const std::filesystem::path& file, std::string line,
                                      bool locked) {
#ifdef _WIN32
    const HANDLE out = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return "cannot open " + file.string();
    LARGE_INTEGER size{};
    GetFileSizeEx(out, &size);
    if (size.QuadPart > 0) {
        LARGE_INTEGER last{};
        last.QuadPart = size.QuadPart - 1;
        char byte = '\n';
        DWORD got = 0;
        if (SetFilePointerEx(out, last, nullptr, FILE_BEGIN) &&
            ReadFile(out, &byte, 1, &got, nullptr) && got == 1 && byte != '\n')
            line.insert(line.begin(), '\n');
    }
    LARGE_INTEGER end{};
    SetFilePointerEx(out, LARGE_INTEGER{}, &end, FILE_END);
    DWORD written = 0;
    const bool ok = WriteFile(out, line.data(), DWORD(line.size()), &written, nullptr) &&
                    written == line.size();
    if (!ok && locked) {
        SetFilePointerEx(out, end, nullptr, FILE_BEGIN);
        SetEndOfFile(out);
    }
    CloseHandle(out);
#else
    const int out = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0)
        return "cannot open " + file.string() + ": " + std::strerror(errno);
    struct stat info {};
    const off_t size = ::fstat(out, &info) == 0 ? info.st_size : 0;
    char last = '\n';
    if (size > 0 && ::pread(out, &last, 1, size - 1) == 1 && last != '\n')
        line.insert(line.begin(), '\n');
    std::size_t done = 0;
    int writeError = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(out, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            writeError = n < 0 ? errno : ENOSPC;
            break;
        }
        done += std::size_t(n);
    }
    const bool ok = done == line.size() && ::close(out) == 0;
    if (done != line.size()) {
        if (locked && done > 0 && ::ftruncate(out, size) != 0) {
            // The next line starts on a line of its own all the same.
        }
        ::close(out);
        return "cannot write " + file.string() + ": " + std::strerror(writeError);
    }
#endif
    if (!ok)
        return "cannot write " + file.string();
    return std::nullopt;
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
            warnOnce(kNoDataFolder);
            return;
        }
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
        const HistoryLock lock(file);
        if (const auto failed = appendLine(file, run.dump() + "\n", lock.held())) {
            warnOnce(*failed);
            return;
        }
        if (!lock.held())
            return;
        try {
            trim(file);
        } catch (const std::exception& e) {
            // The line is in the file; the next run trims it.
            kLog.info(std::string("The update history was not trimmed: ") + e.what());
        }
    } catch (const std::exception& e) {
        warnOnce(e.what());
    }
}

std::vector<nlohmann::json> readHistory(const std::filesystem::path& file,
                                        void (*warn)(const std::string& message),
                                        std::string* error) {
    std::vector<nlohmann::json> runs;
    std::error_code status;
    const std::filesystem::file_status what = std::filesystem::status(file, status);
    if (what.type() == std::filesystem::file_type::not_found)
        return runs;
    const auto fail = [&](const std::string& why) {
        if (error != nullptr)
            *error = "cannot read the update history " + file.string() + ": " + why;
        return std::vector<nlohmann::json>{};
    };
    if (status)
        return fail(status.message());
    if (what.type() == std::filesystem::file_type::directory)
        return fail("it is a folder");
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return fail("it cannot be opened (permissions?)");
    std::streambuf& text = *in.rdbuf();
    int number = 0;
    std::string line;
    for (bool more = true; more;) {
        // Read a character at a time so that a line far past the limit is
        // skipped without being held in memory.
        line.clear();
        bool tooLong = false;
        int c;
        while ((c = text.sbumpc()) != std::char_traits<char>::eof() && c != '\n') {
            if (line.size() < kHistoryLineLimit)
                line.push_back(char(c));
            else
                tooLong = true;
        }
        more = c != std::char_traits<char>::eof();
        if (!more && line.empty() && !tooLong)
            break;
        ++number;
        const std::string where = file.string() + ":" + std::to_string(number) + ": ";
        if (tooLong) {
            if (warn != nullptr)
                warn(where + "longer than " + std::to_string(kHistoryLineLimit / 1024) +
                     " KiB, skipped");
            continue;
        }
        if (line.empty() || line == "\r")
            continue;
        nlohmann::json run = nlohmann::json::parse(line, nullptr, false);
        if (run.is_object()) {
            runs.push_back(std::move(run));
        } else if (warn != nullptr) {
            warn(where + "not a run, skipped");
        }
    }
    return runs;
}

}  // namespace tervane::firmware
