#include <windows.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_platform.h"

namespace tervane::test {

const char* const kLibraryFile = "KVTApp.dll";
const char* const kWrapperFile = "KVTAppWrap.dll";

namespace {
std::wstring wide(const std::string& s) {
    return std::filesystem::u8path(s).wstring();
}
std::string narrow(const std::wstring& s) {
    const auto u8 = std::filesystem::path(s).u8string();
    return std::string(u8.begin(), u8.end());
}
}  // namespace

void setUserTemporaryDirectory(const std::filesystem::path& dir) {
    SetEnvironmentVariableW(L"TMP", dir.wstring().c_str());
    SetEnvironmentVariableW(L"TEMP", dir.wstring().c_str());
}

std::filesystem::path bindingDirectory(const std::filesystem::path& base) {
    return base / "";
}

std::optional<std::string> searchPath() {
    std::vector<wchar_t> buffer(32768);
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(L"PATH", buffer.data(), DWORD(buffer.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return std::nullopt;
    return narrow(std::wstring(buffer.data(), n));
}

void setSearchPath(const std::optional<std::string>& value) {
    SetEnvironmentVariableW(L"PATH", value ? wide(*value).c_str() : nullptr);
}

std::optional<std::filesystem::path> loadedModule(const std::string& fileName) {
    HMODULE module = GetModuleHandleW(wide(fileName).c_str());
    if (module == nullptr)
        return std::nullopt;
    wchar_t path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(module, path, DWORD(std::size(path)));
    return std::filesystem::path(std::wstring(path, n));
}

void* loadedSymbol(const std::string& fileName, const char* symbol) {
    HMODULE module = GetModuleHandleW(wide(fileName).c_str());
    return module ? reinterpret_cast<void*>(GetProcAddress(module, symbol)) : nullptr;
}

void blockLibraryFile(const std::filesystem::path& dir) {
    // A folder where the file should go cannot be created as a file.
    std::filesystem::create_directories(dir / kLibraryFile);
}

void blockWriting(const std::filesystem::path& dir) {
    // Open for reading with read sharing only, as the loader of another copy
    // of the program holds a loaded library; the handles are never closed.
    for (const char* name : {kLibraryFile, kWrapperFile})
        CreateFileW((dir / name).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void writeAsAnotherCopy(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                        std::chrono::milliseconds writing) {
    const HANDLE out = CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot create " + file.string());
    std::thread([out, bytes, writing, file] {
        DWORD written = 0;
        WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        std::this_thread::sleep_for(writing);
        CloseHandle(out);
        // Held for the rest of the process, as a loaded library is.
        CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    }).detach();
}

void setEnvironment(const char* name, const char* value) {
    // Through the C runtime, which updates its own copy (read by getenv in the
    // libraries) and the process environment alike.
    _putenv((std::string(name) + "=" + value).c_str());
}

}  // namespace tervane::test
