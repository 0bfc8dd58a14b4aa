// Windows: the files go into the user's temporary directory, which is put
// first on "PATH" so that the wrapper's load-time import of "KVTApp.dll"
// resolves to the file written beside it.
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "loader.h"
#include "search_path.h"
#include "utf8.h"

namespace tervane::kvt {
namespace {

std::string utf8(std::wstring_view text) {
    return utf8FromUtf16(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::string systemError(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text(buffer, n);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    return utf8(text) + " (os error " + std::to_string(code) + ")";
}

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid())
            CloseHandle(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

// GetTempPath2W (newer systems) gives SYSTEM processes a private folder; it is
// looked up at run time so the program still starts where it is missing.
std::wstring temporaryDirectory() {
    using GetTempPath2WFn = DWORD(WINAPI*)(DWORD, LPWSTR);
    auto getTempPath = reinterpret_cast<GetTempPath2WFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
    if (getTempPath == nullptr)
        getTempPath = GetTempPathW;
    std::wstring dir(MAX_PATH + 1, L'\0');
    for (;;) {
        const DWORD n = getTempPath(static_cast<DWORD>(dir.size()), dir.data());
        if (n == 0)
            throw LoadError("Failed to get the temporary directory: " +
                            systemError(GetLastError()));
        if (n < dir.size()) {
            dir.resize(n);
            return dir;
        }
        dir.resize(n + 1);
    }
}

// Opens the file for reading with only read sharing and checks that it holds
// exactly `bytes`. The handle, kept open until the loader has mapped the
// file, stops anyone from changing, replacing or deleting it from this check
// on. Returns an invalid handle, with why in `why`, otherwise.
//
// A copy of the program started at the same moment may be writing the same
// file: its write handle refuses every other open for as long as it writes.
// The open is tried again for a while (bounded) before giving up.
Handle holdIfIdentical(const std::wstring& path, std::span<const std::uint8_t> bytes,
                       std::string& why) {
    constexpr DWORD kRetryMs = 20;
    constexpr int kRetries = 150;  // 3 s
    HANDLE opened = INVALID_HANDLE_VALUE;
    for (int retry = 0;; ++retry) {
        opened = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD error = GetLastError();
        if (opened != INVALID_HANDLE_VALUE)
            break;
        if (error != ERROR_SHARING_VIOLATION || retry == kRetries) {
            why = systemError(error);
            return Handle();
        }
        Sleep(kRetryMs);
    }
    Handle in(opened);
    std::vector<std::uint8_t> back(bytes.size() + 1);
    std::size_t got = 0;
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(in.get(), back.data() + got, static_cast<DWORD>(back.size() - got), &n,
                      nullptr)) {
            why = systemError(GetLastError());
            return Handle();
        }
        if (n == 0 || (got += n) == back.size())
            break;
    }
    if (got != bytes.size() || !std::equal(bytes.begin(), bytes.end(), back.begin())) {
        why = "the file holds other bytes";
        return Handle();
    }
    return in;
}

// Writes the file, then holds it open for reading with only read sharing (see
// holdIfIdentical). The write handle itself cannot be kept: the loader's own
// open would collide with its write access. A change slipped in between
// closing it and reopening is caught by comparing the content.
//
// When the file cannot be written (another running copy has it loaded, or
// the folder is not writable), one that already holds exactly these bytes is
// used as it is.
Handle writeLibraryFile(const std::wstring& path, std::span<const std::uint8_t> bytes) {
    std::string failure;
    {
        Handle out(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out.valid())
            failure = "Failed to create temporary DLL file at " + utf8(path) + ": " +
                      systemError(GetLastError());
        for (std::size_t done = 0; failure.empty() && done < bytes.size();) {
            DWORD written = 0;
            const DWORD chunk =
                static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
            if (!WriteFile(out.get(), bytes.data() + done, chunk, &written, nullptr))
                failure = "Failed to write to temporary DLL file at " + utf8(path) + ": " +
                          systemError(GetLastError());
            done += written;
        }
    }
    std::string why;
    Handle held = holdIfIdentical(path, bytes, why);
    if (held.valid())
        return held;
    if (!failure.empty())
        throw LoadError(failure);
    throw LoadError("Failed to write to temporary DLL file at " + utf8(path) +
                    ": the file was changed by someone else after it was written (" + why + ")");
}

void prependSearchPath(const std::wstring& dir) {
    std::optional<std::wstring> current;
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n =
            GetEnvironmentVariableW(L"PATH", value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() != ERROR_ENVVAR_NOT_FOUND)
                current = std::wstring();
            break;
        }
        if (n < value.size()) {
            value.resize(n);
            current = value;
            break;
        }
        value.resize(n);
    }
    const std::optional<std::wstring> joined = prependToSearchPath(current, dir);
    if (!joined)
        throw LoadError("Failed to construct new PATH environment variable");
    SetEnvironmentVariableW(L"PATH", joined->c_str());
}

}  // namespace

void loadVendorLibrary(VendorLibrary& lib, const LoadRequest& request) {
    std::wstring dir;
    if (!request.directory) {
        dir = temporaryDirectory();
    } else {
        // Tests point the binding at a folder of their own, which may not exist yet.
        std::error_code ignored;
        std::filesystem::create_directories(*request.directory, ignored);
        dir = request.directory->wstring();
    }
    if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/')
        dir.push_back(L'\\');
    VendorLibraryAccess::setDirectory(lib, dir);

    const std::wstring libraryPath = dir + L"KVTApp.dll";
    const std::wstring wrapperPath = dir + L"KVTAppWrap.dll";
    const Handle library = writeLibraryFile(libraryPath, request.library);
    const Handle wrapper = writeLibraryFile(wrapperPath, request.wrapper);

    prependSearchPath(dir);

    DWORD previousMode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previousMode);
    // The altered search order looks for the wrapper's own import (KVTApp.dll)
    // in the wrapper's folder first. With the default order the program's
    // folder and the current directory come before PATH, so a KVTApp.dll
    // planted there would be loaded into a possibly elevated process.
    HMODULE module = LoadLibraryExW(wrapperPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD loadError = GetLastError();
    SetThreadErrorMode(previousMode, nullptr);
    if (module == nullptr)
        throw LoadError("Failed to load KVTAppWrap.dll. Ensure it is in the temp directory.: " +
                        systemError(loadError));
    VendorLibraryAccess::setModule(lib, module);

    for (int i = 0; i < VendorLibrary::kEntryCount; ++i) {
        const auto which = static_cast<VendorLibrary::Entry>(i);
        VendorLibrary::Resolved& r = VendorLibraryAccess::entry(lib, which);
        r.address =
            reinterpret_cast<void*>(GetProcAddress(module, VendorLibrary::entryName(which)));
        if (r.address == nullptr)
            r.error = std::string("GetProcAddress(") + VendorLibrary::entryName(which) +
                      ") failed: " + systemError(GetLastError());
    }

    configureLibraryLog(lib, utf8(dir + L"KVTApp.log.txt"));
}

}  // namespace tervane::kvt
