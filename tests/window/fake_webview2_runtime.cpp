// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll: the one
// export our loader calls, failing as often as the test asks, at once or
// through the completion handler, then succeeding with an environment that
// does nothing.
#include <windows.h>

#include "webview2_api_win32.h"

using namespace tervane::window::wv2;

namespace {

int g_calls = 0;
int g_failNow = 0;
int g_failLater = 0;

struct FakeEnvironment final : Environment {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND,
                                                           ControllerCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int, LPCWSTR, LPCWSTR,
                                                        WebResourceResponse**) override {
        return E_NOTIMPL;
    }
};

FakeEnvironment g_environment;

}  // namespace

extern "C" {

// The next creations: `failNow` of them return a failure at once, then
// `failLater` report one through the handler.
__declspec(dllexport) void fakeRuntimeReset(int failNow, int failLater) {
    g_calls = 0;
    g_failNow = failNow;
    g_failLater = failLater;
}

__declspec(dllexport) int fakeRuntimeCalls() {
    return g_calls;
}

__declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool, int, PCWSTR, IUnknown*,
                                                EnvironmentCompletedHandler* handler) {
    ++g_calls;
    if (g_failNow > 0) {
        --g_failNow;
        return E_FAIL;
    }
    if (g_failLater > 0) {
        --g_failLater;
        handler->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
        return S_OK;
    }
    handler->Invoke(S_OK, &g_environment);
    return S_OK;
}

}  // extern "C"
