#include <windows.h>

#include "log/log.h"

namespace kvtapp::log::platform {

std::optional<std::uint64_t> fileSize(const std::string& path) {
    // The path is ANSI-code-page text, as everywhere in the log facility.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    return (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Text mode: every "\n" is written as CR LF.
const char* appendTextMode() {
    return "at";
}

bool localTime(std::int64_t seconds, std::tm* out) {
    const __time64_t t = seconds;
    return _localtime64_s(out, &t) == 0;
}

void setConsoleAttribute(int attribute) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out && out != INVALID_HANDLE_VALUE)
        SetConsoleTextAttribute(out, WORD(attribute));
}

int seek(std::FILE* file, std::uint64_t offset) {
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET);
}

}  // namespace kvtapp::log::platform
