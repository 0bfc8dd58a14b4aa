#include "webview2_loader_win32.h"

#include <array>
#include <cwchar>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "logger.h"
#include "webview2_com_win32.h"

namespace tervane::window::wv2 {
namespace {

const logging::Logger kLog("ui::webview2");

// EdgeUpdate's client ids: the Evergreen runtime first, then the preview
// channels of Microsoft Edge, each of which carries the same library.
struct Channel {
    const char* name;
    const wchar_t* clientId;
};
constexpr std::array<Channel, 4> kChannels{{
    {"stable", L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {"beta", L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"},
    {"dev", L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}"},
    {"canary", L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}"},
}};
constexpr const wchar_t* kClientState = L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\";
constexpr const wchar_t* kClients = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\";

// Where a versioned install folder keeps the library that creates
// environments, for this program's architecture.
#if defined(_M_ARM64) || defined(__aarch64__)
constexpr const wchar_t* kClientLibrary = L"\\EBWebView\\arm64\\EmbeddedBrowserWebView.dll";
#elif defined(_WIN64)
constexpr const wchar_t* kClientLibrary = L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
#else
constexpr const wchar_t* kClientLibrary = L"\\EBWebView\\x86\\EmbeddedBrowserWebView.dll";
#endif

// The runtime's own environment factory (what Microsoft's loader calls):
// (check for a running browser instance, runtime kind 0 = installed, user
// data folder, environment options or null, completion handler).
using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(bool, int, PCWSTR, IUnknown*,
                                                        EnvironmentCompletedHandler*);

std::wstring expandEnvironment(const std::wstring& text) {
    const DWORD size = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (size == 0)
        return text;
    std::wstring expanded(size, L'\0');
    const DWORD written = ExpandEnvironmentStringsW(text.c_str(), expanded.data(), size);
    if (written == 0 || written > size)
        return text;
    expanded.resize(written - 1);  // the count includes the terminating null
    return expanded;
}

// A string value, with a REG_EXPAND_SZ value's %variables% expanded.
std::wstring readString(HKEY root, const std::wstring& subKey, const wchar_t* name) {
    HKEY key = nullptr;
    // The 32-bit view: EdgeUpdate records live under WOW6432Node on 64-bit
    // Windows, whichever architecture reads them.
    if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
        return {};
    std::wstring value;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(wchar_t)) {
        value.resize(size / sizeof(wchar_t));
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                             &size) != ERROR_SUCCESS)
            value.clear();
        value.resize(std::min<std::size_t>(value.size(), size / sizeof(wchar_t)));
        while (!value.empty() && value.back() == L'\0')
            value.pop_back();
        if (type == REG_EXPAND_SZ)
            value = expandEnvironment(value);
    }
    RegCloseKey(key);
    return value;
}

bool isFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

using Version = std::array<unsigned, 4>;

// The first runtime with every interface the window uses: the settings'
// third version, which turns the browser keys off (F5 and Ctrl+R would
// reload the page mid-update), came with runtime 91.0.864.35.
constexpr Version kMinimumVersion{91, 0, 864, 35};

// "120.0.2210.91" and its shorter forms; nothing for other text.
std::optional<Version> parseVersion(const std::wstring& text) {
    Version version{};
    std::size_t part = 0;
    const wchar_t* at = text.c_str();
    while (part < version.size()) {
        wchar_t* end = nullptr;
        if (!std::iswdigit(*at))
            return std::nullopt;
        version[part++] = static_cast<unsigned>(std::wcstoul(at, &end, 10));
        if (*end == L'\0')
            return version;
        if (*end != L'.')
            return std::nullopt;
        at = end + 1;
    }
    return std::nullopt;
}

std::string versionText(const Version& version) {
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
           std::to_string(version[2]) + "." + std::to_string(version[3]);
}

// The file version of a library, from its version resource.
std::optional<Version> fileVersion(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0)
        return std::nullopt;
    std::vector<BYTE> block(size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
        !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
        length < sizeof *info)
        return std::nullopt;
    return Version{HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                   HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS)};
}

// A library of a runtime older than kMinimumVersion is passed over (the
// reason logged); one whose version cannot be told is kept.
std::wstring recentEnough(std::wstring library, std::optional<Version> version) {
    if (library.empty() || !version || *version >= kMinimumVersion)
        return library;
    kLog.error("WebView2 runtime too old, skipped", {{"library", narrow(library)},
                                                     {"version", versionText(*version)},
                                                     {"minimum", versionText(kMinimumVersion)}});
    return {};
}

// The library of one channel under one root: the folder EdgeUpdate names
// directly (its version read from the library), else the versioned folder
// under the install location.
std::wstring clientLibrary(HKEY root, const wchar_t* clientId) {
    const std::wstring folder =
        readString(root, kClientState + std::wstring(clientId), L"EBWebView");
    if (!folder.empty() && isFile(folder + kClientLibrary))
        return recentEnough(folder + kClientLibrary, fileVersion(folder + kClientLibrary));
    const std::wstring clients = kClients + std::wstring(clientId);
    const std::wstring version = readString(root, clients, L"pv");
    const std::wstring location = readString(root, clients, L"location");
    // "0.0.0.0" is what an uninstalled runtime leaves behind.
    if (version.empty() || version == L"0.0.0.0" || location.empty())
        return {};
    const std::wstring library = location + L"\\" + version + kClientLibrary;
    return isFile(library) ? recentEnough(library, parseVersion(version)) : std::wstring();
}

// Creations in order: each library is tried, and tried once more after a
// pause when it fails (at once or through its completion); then the next
// library. Only the last failure reaches the caller's handler.
class Creation : public std::enable_shared_from_this<Creation> {
public:
    Creation(std::vector<std::wstring> libraries, std::wstring userDataFolder,
             EnvironmentCompletedHandler* target, unsigned retryDelayMs)
        : libraries_(std::move(libraries)),
          userDataFolder_(std::move(userDataFolder)),
          target_(target),
          retryDelayMs_(retryDelayMs) {
        target_->AddRef();
    }
    ~Creation() { target_->Release(); }
    Creation(const Creation&) = delete;
    Creation& operator=(const Creation&) = delete;

    // Starts with the first library that loads; returns why none did.
    std::string start() {
        if (!nextLibrary())
            return why_;
        tryCurrent();
        return {};
    }

private:
    // Loads libraries from next_ on until one exports the factory.
    bool nextLibrary() {
        while (next_ < libraries_.size()) {
            const std::wstring& library = libraries_[next_++];
            // Kept loaded for the life of the process: the environment, or a
            // handler a failed try left with it, lives in it.
            HMODULE module =
                LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            if (!module) {
                why_ = "cannot load the WebView2 runtime's " + narrow(library) + " (error " +
                       std::to_string(GetLastError()) + ")";
                kLog.error(why_);
                continue;
            }
            create_ = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(
                GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
            if (!create_) {
                why_ = "the WebView2 runtime's " + narrow(library) +
                       " has no CreateWebViewEnvironmentWithOptionsInternal";
                kLog.error(why_);
                FreeLibrary(module);
                continue;
            }
            library_ = library;
            triesLeft_ = 2;
            return true;
        }
        return false;
    }

    void tryCurrent() {
        --triesLeft_;
        auto* completion = new Callback<EnvironmentCompletedHandler, HRESULT, Environment*>(
            kIidEnvironmentCompletedHandler,
            [self = shared_from_this()](HRESULT result, Environment* environment) {
                if (FAILED(result) || !environment)
                    self->failed(FAILED(result) ? result : E_POINTER);
                else
                    self->target_->Invoke(result, environment);
                return S_OK;
            });
        const HRESULT result = create_(true, 0, userDataFolder_.c_str(), nullptr, completion);
        completion->Release();
        if (FAILED(result))
            failed(result);
    }

    void failed(HRESULT result) {
        why_ = "the WebView2 runtime cannot create an environment (" + hresultText(result) + ")";
        if (triesLeft_ > 0) {
            // A browser of the same user data folder still ending (another
            // copy of the program, a crashed web view) refuses for a moment.
            kLog.error("WebView2 environment creation failed, trying again shortly",
                       {{"error", hresultText(result)},
                        {"library", narrow(library_)},
                        {"delay_ms", std::to_string(retryDelayMs_)}});
            later([self = shared_from_this()] { self->tryCurrent(); });
            return;
        }
        kLog.error(why_, {{"library", narrow(library_)}});
        if (nextLibrary()) {
            tryCurrent();
            return;
        }
        target_->Invoke(result, nullptr);
    }

    // Runs `work` from this thread's message loop after the pause.
    void later(std::function<void()> work) {
        const UINT_PTR timer = SetTimer(nullptr, 0, retryDelayMs_, &Creation::timerFired);
        if (!timer) {
            work();
            return;
        }
        pending()[timer] = std::move(work);
    }
    static std::map<UINT_PTR, std::function<void()>>& pending() {
        static std::map<UINT_PTR, std::function<void()>> timers;
        return timers;
    }
    static void CALLBACK timerFired(HWND, UINT, UINT_PTR timer, DWORD) {
        KillTimer(nullptr, timer);
        auto work = pending().extract(timer);
        if (!work.empty())
            work.mapped()();
    }

    std::vector<std::wstring> libraries_;
    std::size_t next_ = 0;
    std::wstring library_;
    CreateEnvironmentFn create_ = nullptr;
    std::wstring userDataFolder_;
    EnvironmentCompletedHandler* target_;
    unsigned retryDelayMs_;
    int triesLeft_ = 0;
    std::string why_;
};

}  // namespace

std::vector<std::wstring> findClientLibraries(std::span<const HKEY> roots) {
    std::vector<std::wstring> libraries;
    for (const Channel& channel : kChannels) {
        for (HKEY root : roots) {
            std::wstring library = clientLibrary(root, channel.clientId);
            if (!library.empty())
                libraries.push_back(std::move(library));
        }
    }
    return libraries;
}

std::vector<std::wstring> findClientLibraries() {
    const std::array<HKEY, 2> roots{HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER};
    return findClientLibraries(roots);
}

std::string createEnvironment(const std::wstring& userDataFolder,
                              EnvironmentCompletedHandler* handler) {
    return createEnvironment(findClientLibraries(), userDataFolder, handler);
}

std::string createEnvironment(const std::vector<std::wstring>& libraries,
                              const std::wstring& userDataFolder,
                              EnvironmentCompletedHandler* handler, unsigned retryDelayMs) {
    if (libraries.empty())
        return std::string(kNoRuntimeInstalled) +
               " (EdgeUpdate has no stable, Beta, Dev or Canary "
               "client with EmbeddedBrowserWebView.dll at version " +
               std::string(kMinimumVersionText) + " or later)";
    return std::make_shared<Creation>(libraries, userDataFolder, handler, retryDelayMs)->start();
}

}  // namespace tervane::window::wv2
