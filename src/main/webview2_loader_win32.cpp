#include "webview2_loader_win32.h"

#include <array>

namespace tervane::window::wv2 {
namespace {

// The Evergreen runtime's client id in EdgeUpdate, and where its versioned
// install folder keeps the library that creates environments.
constexpr const wchar_t* kClientState =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kClients =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kClientLibrary = L"\\EBWebView\\x86\\EmbeddedBrowserWebView.dll";

// The runtime's own environment factory (what Microsoft's loader calls):
// (check for a running browser instance, runtime kind 0 = installed, user
// data folder, environment options or null, completion handler).
using CreateEnvironmentFn = HRESULT(STDMETHODCALLTYPE*)(bool, int, PCWSTR, IUnknown*,
                                                        EnvironmentCompletedHandler*);

std::wstring readString(HKEY root, const wchar_t* subKey, const wchar_t* name) {
    HKEY key = nullptr;
    // The 32-bit view: EdgeUpdate records live under WOW6432Node on 64-bit
    // Windows, and this is a 32-bit program either way.
    if (RegOpenKeyExW(root, subKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
        return {};
    std::wstring value;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_SZ && size >= sizeof(wchar_t)) {
        value.resize(size / sizeof(wchar_t));
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                             &size) != ERROR_SUCCESS)
            value.clear();
        while (!value.empty() && value.back() == L'\0')
            value.pop_back();
    }
    RegCloseKey(key);
    return value;
}

bool isFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The versioned folders the registry names, machine-wide installs first.
std::wstring findClientLibrary() {
    for (HKEY root : std::array<HKEY, 2>{HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        std::wstring folder = readString(root, kClientState, L"EBWebView");
        if (!folder.empty() && isFile(folder + kClientLibrary))
            return folder + kClientLibrary;
        const std::wstring version = readString(root, kClients, L"pv");
        const std::wstring location = readString(root, kClients, L"location");
        // "0.0.0.0" is what an uninstalled runtime leaves behind.
        if (version.empty() || version == L"0.0.0.0" || location.empty())
            continue;
        folder = location + L"\\" + version;
        if (isFile(folder + kClientLibrary))
            return folder + kClientLibrary;
    }
    return {};
}

std::string hresultText(HRESULT result) {
    char text[16];
    wsprintfA(text, "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

}  // namespace

std::string createEnvironment(const std::wstring& userDataFolder,
                              EnvironmentCompletedHandler* handler) {
    const std::wstring library = findClientLibrary();
    if (library.empty())
        return "no WebView2 runtime is installed (EdgeUpdate has no client "
               "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5} with EmbeddedBrowserWebView.dll)";
    // Kept loaded for the life of the process: the environment lives in it.
    HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module)
        return "cannot load the WebView2 runtime's EmbeddedBrowserWebView.dll (error " +
               std::to_string(GetLastError()) + ")";
    const auto create = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(
        GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
    if (!create)
        return "the WebView2 runtime's library has no CreateWebViewEnvironmentWithOptionsInternal";
    const HRESULT result = create(true, 0, userDataFolder.c_str(), nullptr, handler);
    if (FAILED(result))
        return "the WebView2 runtime cannot create an environment (" + hresultText(result) + ")";
    return {};
}

}  // namespace tervane::window::wv2
