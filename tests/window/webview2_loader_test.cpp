// The WebView2 loader against the real registry API (Wine's under the
// Windows build): EdgeUpdate records written under keys of the test's own,
// runtime folders in a temporary folder, and a stand-in runtime library.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "webview2_com_win32.h"
#include "webview2_loader_win32.h"

namespace tervane::window::wv2 {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kStable = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kBeta = L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
constexpr const wchar_t* kDev = L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}";
constexpr const wchar_t* kCanary = L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}";

#if defined(_WIN64)
constexpr const wchar_t* kArchitecture = L"x64";
#else
constexpr const wchar_t* kArchitecture = L"x86";
#endif

fs::path libraryIn(const fs::path& folder) {
    return folder / L"EBWebView" / kArchitecture / L"EmbeddedBrowserWebView.dll";
}

// Two registry roots standing for the local machine and the current user,
// under the current user's key, removed afterwards.
class LoaderRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = L"Software\\TervaneLoaderTest-" + std::to_wstring(GetCurrentProcessId());
        machine_ = createKey(HKEY_CURRENT_USER, base_ + L"\\machine");
        user_ = createKey(HKEY_CURRENT_USER, base_ + L"\\user");
        folder_ = test::makeTempDir("tervane-wv2-loader");
    }
    void TearDown() override {
        RegCloseKey(machine_);
        RegCloseKey(user_);
        RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    static HKEY createKey(HKEY root, const std::wstring& path) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }

    static void setString(HKEY root, const std::wstring& path, const wchar_t* name,
                          const std::wstring& value, DWORD type = REG_SZ) {
        HKEY key = createKey(root, path);
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                                 DWORD((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // A runtime folder holding the library (an empty file: only its
    // presence is read here).
    fs::path runtimeFolder(const std::string& name) {
        const fs::path folder = folder_ / name;
        fs::create_directories(libraryIn(folder).parent_path());
        test::writeFile(libraryIn(folder), "");
        return folder;
    }

    // EdgeUpdate's two ways of naming a runtime.
    void namedByClientState(HKEY root, const wchar_t* client, const std::wstring& folder,
                            DWORD type = REG_SZ) {
        setString(root, std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\") + client,
                  L"EBWebView", folder, type);
    }
    void namedByClients(HKEY root, const wchar_t* client, const std::wstring& location,
                        const std::wstring& version, DWORD type = REG_SZ) {
        const std::wstring key =
            std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + client;
        setString(root, key, L"location", location, type);
        setString(root, key, L"pv", version);
    }

    std::vector<std::wstring> found() const {
        const HKEY roots[] = {machine_, user_};
        return findClientLibraries(roots);
    }

    std::wstring base_;
    HKEY machine_ = nullptr;
    HKEY user_ = nullptr;
    fs::path folder_;
};

TEST_F(LoaderRegistry, StableFirstThenBetaDevCanaryMachineBeforeUser) {
    // Written out of order, with both value types and both ways of naming.
    SetEnvironmentVariableW(L"TERVANE_WV2_TEST_ROOT", folder_.wstring().c_str());
    namedByClientState(user_, kCanary, runtimeFolder("canary-user").wstring());
    namedByClients(machine_, kDev, (folder_ / "dev-machine").wstring(), L"120.0.1.0");
    runtimeFolder("dev-machine/120.0.1.0");
    namedByClientState(user_, kBeta, L"%TERVANE_WV2_TEST_ROOT%\\beta-user", REG_EXPAND_SZ);
    runtimeFolder("beta-user");
    namedByClientState(machine_, kBeta, runtimeFolder("beta-machine").wstring());
    namedByClients(user_, kStable, L"%TERVANE_WV2_TEST_ROOT%\\stable-user", L"121.0.2.3",
                   REG_EXPAND_SZ);
    runtimeFolder("stable-user/121.0.2.3");

    const std::vector<std::wstring> expected = {
        (folder_ / L"stable-user" / L"121.0.2.3").wstring() + L"\\EBWebView\\" + kArchitecture +
            L"\\EmbeddedBrowserWebView.dll",
        libraryIn(folder_ / "beta-machine").wstring(),
        folder_.wstring() + L"\\beta-user\\EBWebView\\" + kArchitecture +
            L"\\EmbeddedBrowserWebView.dll",
        (folder_ / L"dev-machine").wstring() + L"\\120.0.1.0\\EBWebView\\" + kArchitecture +
            L"\\EmbeddedBrowserWebView.dll",
        libraryIn(folder_ / "canary-user").wstring(),
    };
    const auto libraries = found();
    ASSERT_EQ(libraries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::error_code ec;
        EXPECT_TRUE(fs::equivalent(libraries[i], expected[i], ec))
            << "position " << i << ": " << narrow(libraries[i]) << " is not "
            << narrow(expected[i]);
    }
    SetEnvironmentVariableW(L"TERVANE_WV2_TEST_ROOT", nullptr);
}

TEST_F(LoaderRegistry, PassesOverRuntimesOlderThanTheInterfacesNeeded) {
    // Versions as EdgeUpdate records them: runtimes without the settings'
    // third version (their browser keys, F5 and Ctrl+R among them, cannot be
    // turned off), the last of them one build short, then the first with it.
    const wchar_t* const older[] = {L"85.0.564.70", L"86.0.616.0", L"90.0.818.66", L"91.0.864.34"};
    const wchar_t* const clients[] = {kStable, kBeta, kDev, kCanary};
    for (std::size_t i = 0; i < std::size(older); ++i) {
        const std::string name = "old" + std::to_string(i);
        namedByClients(machine_, clients[i], (folder_ / name).wstring(), older[i]);
        runtimeFolder(name + "/" + narrow(older[i]));
    }
    EXPECT_TRUE(found().empty());
    namedByClients(user_, kDev, (folder_ / "new").wstring(), L"91.0.864.35");
    runtimeFolder("new/91.0.864.35");
    const auto libraries = found();
    ASSERT_EQ(libraries.size(), 1u);
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(libraries[0], libraryIn(folder_ / "new" / "91.0.864.35"), ec))
        << narrow(libraries[0]);
}

TEST_F(LoaderRegistry, SkipsWhatIsNotAnInstalledLibrary) {
    // Uninstalled (version 0.0.0.0), a folder without the library, a value
    // that is not text, an expanded variable that names nothing.
    namedByClients(machine_, kStable, runtimeFolder("gone").wstring(), L"0.0.0.0");
    fs::create_directories(folder_ / "empty");
    namedByClientState(user_, kStable, (folder_ / "empty").wstring());
    HKEY key = createKey(machine_,
                         std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\") + kBeta);
    const DWORD number = 1;
    RegSetValueExW(key, L"EBWebView", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                   sizeof number);
    RegCloseKey(key);
    namedByClientState(user_, kDev, L"%TERVANE_WV2_UNSET_VARIABLE%\\dev", REG_EXPAND_SZ);

    EXPECT_TRUE(found().empty());
    // The one runtime that is there is still found behind them.
    namedByClientState(user_, kCanary, runtimeFolder("canary").wstring());
    const auto libraries = found();
    ASSERT_EQ(libraries.size(), 1u);
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(libraries[0], libraryIn(folder_ / "canary"), ec))
        << narrow(libraries[0]);
}

// The stand-in runtime library, copied where a runtime's library would be.
class LoaderCreation : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = test::makeTempDir("tervane-wv2-create");
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        fake_ = folder_ / L"EmbeddedBrowserWebView.dll";
        fs::copy_file(fs::path(self).parent_path() / L"fake_webview2_runtime.dll", fake_);
        module_ = LoadLibraryW(fake_.wstring().c_str());
        ASSERT_NE(module_, nullptr);
        reset_ = reinterpret_cast<void (*)(int, int)>(
            reinterpret_cast<void*>(GetProcAddress(module_, "fakeRuntimeReset")));
        calls_ = reinterpret_cast<int (*)()>(
            reinterpret_cast<void*>(GetProcAddress(module_, "fakeRuntimeCalls")));
        ASSERT_TRUE(reset_ && calls_);
    }
    void TearDown() override {
        FreeLibrary(module_);  // the loader's own reference keeps it mapped
    }

    fs::path folder_;
    fs::path fake_;
    HMODULE module_ = nullptr;
    void (*reset_)(int, int) = nullptr;
    int (*calls_)() = nullptr;
};

struct Heard {
    int times = 0;
    HRESULT result = S_FALSE;
    bool environment = false;
};

// Runs this thread's messages (the loader's retry timers) until the handler
// has heard, or 10 s.
void waitToHear(const Heard& heard) {
    const ULONGLONG end = GetTickCount64() + 10000;
    while (heard.times == 0 && GetTickCount64() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
    }
}

constexpr unsigned kTestDelayMs = 200;

EnvironmentCompletedHandler* recorder(Heard& heard) {
    return new Callback<EnvironmentCompletedHandler, HRESULT, Environment*>(
        kIidEnvironmentCompletedHandler, [&heard](HRESULT result, Environment* environment) {
            ++heard.times;
            heard.result = result;
            heard.environment = environment != nullptr;
            return S_OK;
        });
}

TEST_F(LoaderCreation, RetriesOnceAfterAPauseThenTheNextChannel) {
    // The same library listed twice stands for two channels.
    struct Case {
        const char* name;
        int failNow;
        int failLater;
        int libraries;
        int calls;
        bool heardSuccess;
    };
    const Case cases[] = {
        {"no failure", 0, 0, 1, 1, true},
        {"one failure at once", 1, 0, 1, 2, true},
        {"one failure through the completion", 0, 1, 1, 2, true},
        {"two failures at once", 2, 0, 1, 2, false},
        {"two failures through the completion", 0, 2, 1, 2, false},
        {"at once, then through the completion", 1, 1, 1, 2, false},
        {"two failures at once, next channel", 2, 0, 2, 3, true},
        {"two failures through the completion, next channel", 0, 2, 2, 3, true},
        {"every channel fails", 0, 4, 2, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_(c.failNow, c.failLater);
        Heard heard;
        auto* handler = recorder(heard);
        const ULONGLONG start = GetTickCount64();
        const std::string error =
            createEnvironment(std::vector<std::wstring>(c.libraries, fake_.wstring()), L"unused",
                              handler, kTestDelayMs);
        handler->Release();
        EXPECT_EQ(error, "");
        // The second try waits for the pause (a browser of the same folder
        // may still be ending): it has not started when the call returns.
        EXPECT_EQ(calls_(), 1);
        waitToHear(heard);
        EXPECT_EQ(calls_(), c.calls);
        EXPECT_EQ(heard.times, 1);
        EXPECT_EQ(heard.environment, c.heardSuccess);
        EXPECT_EQ(SUCCEEDED(heard.result), c.heardSuccess);
        if (c.calls > 1) {
            EXPECT_GE(GetTickCount64() - start, kTestDelayMs - 20);  // timer granularity
        }
    }
}

TEST_F(LoaderCreation, MovesToTheNextChannelWhenALibraryCannotBeLoaded) {
    const fs::path broken = folder_ / L"broken" / L"EmbeddedBrowserWebView.dll";
    fs::create_directories(broken.parent_path());
    test::writeFile(broken, "not a library");
    reset_(0, 0);
    Heard heard;
    auto* handler = recorder(heard);
    const std::string error =
        createEnvironment({broken.wstring(), fake_.wstring()}, L"unused", handler);
    handler->Release();
    EXPECT_EQ(error, "");
    EXPECT_EQ(calls_(), 1);
    EXPECT_EQ(heard.times, 1);
    EXPECT_TRUE(heard.environment);

    // Nothing loads: the reason names the runtime; nothing installed: too.
    Heard none;
    auto* unused = recorder(none);
    EXPECT_NE(createEnvironment({broken.wstring()}, L"unused", unused).find("WebView2"),
              std::string::npos);
    EXPECT_NE(createEnvironment({}, L"unused", unused).find("no WebView2 runtime"),
              std::string::npos);
    unused->Release();
    EXPECT_EQ(none.times, 0);
}

}  // namespace
}  // namespace tervane::window::wv2
