#include "webview2_loader_win32.h"

#include <array>
#include <memory>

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

// The library of one channel under one root: the folder EdgeUpdate names
// directly, else the versioned folder under the install location.
std::wstring clientLibrary(HKEY root, const wchar_t* clientId) {
    const std::wstring folder =
        readString(root, kClientState + std::wstring(clientId), L"EBWebView");
    if (!folder.empty() && isFile(folder + kClientLibrary))
        return folder + kClientLibrary;
    const std::wstring clients = kClients + std::wstring(clientId);
    const std::wstring version = readString(root, clients, L"pv");
    const std::wstring location = readString(root, clients, L"location");
    // "0.0.0.0" is what an uninstalled runtime leaves behind.
    if (version.empty() || version == L"0.0.0.0" || location.empty())
        return {};
    const std::wstring library = location + L"\\" + version + kClientLibrary;
    return isFile(library) ? library : std::wstring();
}

// One library's creation, tried at most twice; the failure of the second try
// is what the caller's handler hears.
class Creation : public std::enable_shared_from_this<Creation> {
public:
    Creation(CreateEnvironmentFn create, std::wstring userDataFolder,
             EnvironmentCompletedHandler* target)
        : create_(create), userDataFolder_(std::move(userDataFolder)), target_(target) {
        target_->AddRef();
    }
    ~Creation() { target_->Release(); }
    Creation(const Creation&) = delete;
    Creation& operator=(const Creation&) = delete;

    // Starts a try; returns what the runtime answered at once.
    HRESULT start() {
        --triesLeft_;
        auto* completion = new Callback<EnvironmentCompletedHandler, HRESULT, Environment*>(
            kIidEnvironmentCompletedHandler,
            [self = shared_from_this()](HRESULT result, Environment* environment) {
                return self->completed(result, environment);
            });
        const HRESULT result = create_(true, 0, userDataFolder_.c_str(), nullptr, completion);
        completion->Release();
        return result;
    }

    // Starts, and starts once more when the first try fails at once.
    HRESULT startWithRetry() {
        HRESULT result = start();
        if (FAILED(result) && triesLeft_ > 0) {
            kLog.error("WebView2 environment creation failed, trying once more",
                       {{"error", hresultText(result)}});
            result = start();
        }
        return result;
    }

private:
    HRESULT completed(HRESULT result, Environment* environment) {
        if (FAILED(result) || !environment) {
            if (triesLeft_ > 0) {
                kLog.error("WebView2 environment creation failed, trying once more",
                           {{"error", hresultText(result)}});
                const HRESULT again = start();
                if (SUCCEEDED(again))
                    return S_OK;
                result = again;
            }
            return target_->Invoke(FAILED(result) ? result : E_POINTER, nullptr);
        }
        return target_->Invoke(result, environment);
    }

    CreateEnvironmentFn create_;
    std::wstring userDataFolder_;
    EnvironmentCompletedHandler* target_;
    int triesLeft_ = 2;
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
                              EnvironmentCompletedHandler* handler) {
    if (libraries.empty())
        return "no WebView2 runtime is installed (EdgeUpdate has no stable, Beta, Dev or Canary "
               "client with EmbeddedBrowserWebView.dll)";
    std::string why;
    for (const std::wstring& library : libraries) {
        // Kept loaded for the life of the process: the environment lives in it.
        HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!module) {
            why = "cannot load the WebView2 runtime's " + narrow(library) + " (error " +
                  std::to_string(GetLastError()) + ")";
            kLog.error(why);
            continue;
        }
        const auto create = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(
            GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
        if (!create) {
            why = "the WebView2 runtime's " + narrow(library) +
                  " has no CreateWebViewEnvironmentWithOptionsInternal";
            kLog.error(why);
            FreeLibrary(module);
            continue;
        }
        const auto creation = std::make_shared<Creation>(create, userDataFolder, handler);
        const HRESULT result = creation->startWithRetry();
        if (SUCCEEDED(result))
            return {};
        // The library stays loaded: a handler of a failed try may still be
        // held by it.
        why = "the WebView2 runtime cannot create an environment (" + hresultText(result) + ")";
        kLog.error(why, {{"library", narrow(library)}});
    }
    return why;
}

}  // namespace tervane::window::wv2
