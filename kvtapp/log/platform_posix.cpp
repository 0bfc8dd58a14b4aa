#include <sys/stat.h>

#include "log/log.h"

namespace kvtapp::log::platform {

std::optional<std::uint64_t> fileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return std::uint64_t(st.st_size);
}

const char* appendTextMode() {
    return "a";
}

bool localTime(std::int64_t seconds, std::tm* out) {
    const std::time_t t = std::time_t(seconds);
    return ::localtime_r(&t, out) != nullptr;
}

void setConsoleAttribute(int) {}  // text attributes are a Windows console notion

int seek(std::FILE* file, std::uint64_t offset) {
    return ::fseeko(file, off_t(offset), SEEK_SET);
}

}  // namespace kvtapp::log::platform
