#include <windows.h>

#include <io.h>

#include <vector>

#include "log/log.h"

namespace kvtapp::log::platform {
namespace {

// The UTF-16 form of a path that is valid UTF-8 and not plain ASCII; nothing
// for any other text, which is then read in the ANSI code page.
std::optional<std::wstring> utf8Path(const std::string& path) {
    bool ascii = true;
    for (char c : path)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii || path.empty())
        return std::nullopt;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), int(path.size()),
                                      nullptr, 0);
    if (n <= 0)
        return std::nullopt;
    std::wstring wide(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), int(path.size()), wide.data(),
                        n);
    return wide;
}

std::wstring widen(const char* ascii) {
    std::wstring out;
    for (; *ascii != '\0'; ++ascii)
        out += wchar_t(*ascii);
    return out;
}

}  // namespace

std::optional<std::uint64_t> fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    const std::optional<std::wstring> wide = utf8Path(path);
    const BOOL ok = wide ? GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)
                         : GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data);
    if (!ok)
        return std::nullopt;
    return (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::FILE* openFile(const std::string& path, const char* mode) {
    if (const std::optional<std::wstring> wide = utf8Path(path))
        return _wfopen(wide->c_str(), widen(mode).c_str());
    return std::fopen(path.c_str(), mode);
}

// Text mode: every "\n" is written as CR LF.
const char* appendTextMode() {
    return "at";
}

bool localTime(std::int64_t seconds, std::tm* out) {
    const __time64_t t = seconds;
    return _localtime64_s(out, &t) == 0;
}

bool stdoutIsConsole() {
    DWORD mode = 0;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // A console screen buffer, or a terminal's character device; a pipe or a
    // file is neither.
    return out != nullptr && out != INVALID_HANDLE_VALUE &&
           (GetConsoleMode(out, &mode) || GetFileType(out) == FILE_TYPE_CHAR);
}

void setConsoleAttribute(int attribute) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out && out != INVALID_HANDLE_VALUE)
        SetConsoleTextAttribute(out, WORD(attribute));
}

int seek(std::FILE* file, std::uint64_t offset) {
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET);
}

bool truncate(std::FILE* file, std::uint64_t size) {
    return std::fflush(file) == 0 && _chsize_s(_fileno(file), static_cast<__int64>(size)) == 0;
}

std::optional<std::string> environment(const char* name) {
    // The process's environment block, where a host's SetEnvironmentVariable
    // lands, rather than the C runtime's copy made at load time.
    const DWORD n = GetEnvironmentVariableA(name, nullptr, 0);
    if (n == 0)
        return std::nullopt;
    std::vector<char> value(n);
    const DWORD got = GetEnvironmentVariableA(name, value.data(), n);
    return std::string(value.data(), got < n ? got : 0);
}

}  // namespace kvtapp::log::platform
