/*
 * Implements the log's file, clock, terminal and environment access with POSIX and C library
 * calls, passing path bytes through unchanged.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "log/log.h"

namespace kvtapp::log::platform {

std::optional<std::uint64_t> fileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return std::uint64_t(st.st_size);
}

std::FILE* openFile(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

const char* appendTextMode() {
    return "a";
}

bool localTime(std::int64_t seconds, std::tm* out) {
    const std::time_t t = std::time_t(seconds);
    // localtime_r fills the caller's struct, so threads formatting timestamps at the same time
    // share no static buffer.
    return ::localtime_r(&t, out) != nullptr;
}

bool stdoutIsConsole() {
    return ::isatty(STDOUT_FILENO) == 1;
}

void setConsoleAttribute(int) {}  // text attributes are a Windows console notion

int seek(std::FILE* file, std::uint64_t offset) {
    return ::fseeko(file, off_t(offset), SEEK_SET);
}

bool truncate(std::FILE* file, std::uint64_t size) {
    // The flush comes first because ftruncate works on the descriptor: bytes still in the stdio
    // buffer would otherwise be written after the cut.
    return std::fflush(file) == 0 && ::ftruncate(::fileno(file), off_t(size)) == 0;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

}  // namespace kvtapp::log::platform
