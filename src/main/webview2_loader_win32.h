// Finds the installed WebView2 runtime (the Evergreen one that Windows keeps
// up to date) and asks it for an environment, without Microsoft's loader DLL.
#pragma once

#include <string>

#include "webview2_api_win32.h"

namespace tervane::window::wv2 {

// Starts creating an environment; `handler` is called later on this thread's
// message loop. Returns an empty string when creation has started, else why
// it could not (no runtime installed, the runtime's library cannot be loaded,
// the runtime refused).
std::string createEnvironment(const std::wstring& userDataFolder,
                              EnvironmentCompletedHandler* handler);

}  // namespace tervane::window::wv2
