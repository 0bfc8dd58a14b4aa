// Finds the installed WebView2 runtime (the Evergreen one that Windows keeps
// up to date, else a preview channel of Microsoft Edge) and asks it for an
// environment, without Microsoft's loader DLL.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webview2_api_win32.h"

namespace tervane::window::wv2 {

// The runtimes' libraries that create environments, in the order they are
// tried: the stable runtime, then the Beta, Dev and Canary channels; within
// a channel the machine-wide install before the user's. `roots` are the
// registry roots read in that order (the local machine and the current user;
// tests pass keys of their own). Only files that exist are listed, and only
// runtimes of kMinimumVersionText or later (a runtime whose version cannot be
// read is listed); an older one is logged and passed over.
inline constexpr const char* kMinimumVersionText = "91.0.864.35";
std::vector<std::wstring> findClientLibraries(std::span<const HKEY> roots);
std::vector<std::wstring> findClientLibraries();

// Starts creating an environment with the first runtime whose library loads;
// `handler` is called later on this thread's message loop. A creation that
// fails, at once or through the completion, is tried once more after
// `retryDelayMs` (a timer of this thread), then the next runtime's library
// is tried; the last failure reaches `handler`. Returns an empty string when
// creation has started, else why it could not (no runtime installed, no
// runtime's library can be loaded).
// The reason given when no runtime is installed starts with this.
inline constexpr std::string_view kNoRuntimeInstalled = "no WebView2 runtime is installed";
inline constexpr unsigned kRetryDelayMs = 1500;
std::string createEnvironment(const std::wstring& userDataFolder,
                              EnvironmentCompletedHandler* handler);

// The same with the libraries given, for tests.
std::string createEnvironment(const std::vector<std::wstring>& libraries,
                              const std::wstring& userDataFolder,
                              EnvironmentCompletedHandler* handler,
                              unsigned retryDelayMs = kRetryDelayMs);

}  // namespace tervane::window::wv2
