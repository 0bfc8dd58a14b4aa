// A stand-in for the WebView2 runtime's EmbeddedBrowserWebView.dll: the one
// export our loader calls, failing as often as the test asks, at once or
// through the completion handler, then succeeding with an environment.
//
// By default the environment cannot make a web view. With
// TERVANE_FAKE_WEBVIEW set it makes one that shows nothing and tries the
// shell: once the page is opened it reports the settings the shell left on
// and offers a navigation away, a frame's navigation, a new window and a
// message from another document; then it asks the window to close (WM_CLOSE,
// as Alt+F4 or the taskbar does), and answers each close question the shell
// asks the page with the next word of the variable's comma-separated list:
//   asked / close   the page's value ("asked" keeps the window open); after
//                   "asked" the next request follows 3 s later, past the
//                   shell's bound for an answer
//   hang            never answers
//   fail            the script fails
// or, in place of the close, a single word:
//   crash           the page stops answering for a while, then the browser
//                   process ends
//   fatal           the page opens the Xbox device page ("monitor start")
// and the message box the program then shows is read and confirmed.
// What it does goes to standard error, one "fake-webview:" line each.
#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "webview2_api_win32.h"

using namespace tervane::window::wv2;

namespace {

int g_calls = 0;
int g_failNow = 0;
int g_failLater = 0;

// COM objects that live as long as the process: no reference counting.
// clang-format off
#define FAKE_IUNKNOWN                                                        \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {  \
        *out = nullptr;                                                      \
        return E_NOINTERFACE;                                                \
    }                                                                        \
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }                  \
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
#define FAKE_ANSWER(result, name, ...) \
    HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return result; }
// clang-format on
#define FAKE_NOTIMPL(name, ...) FAKE_ANSWER(E_NOTIMPL, name, __VA_ARGS__)
#define FAKE_OK(name, ...) FAKE_ANSWER(S_OK, name, __VA_ARGS__)

void say(const std::string& line) {
    std::fprintf(stderr, "fake-webview: %s\n", line.c_str());
    std::fflush(stderr);
}

// Work done later on the window's thread, as the runtime's completions and
// events are: one-shot thread timers (a message box's own loop fires them too).
std::map<UINT_PTR, std::function<void()>> g_later;

void CALLBACK runLater(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    auto work = g_later.extract(timer);
    if (!work.empty())
        work.mapped()();
}

void later(UINT ms, std::function<void()> work) {
    g_later[SetTimer(nullptr, 0, ms, runLater)] = std::move(work);
}

// The page's answers to the close questions still to come.
std::vector<std::string> g_answers;
std::size_t g_nextAnswer = 0;
HWND g_parent = nullptr;
int g_closeRequests = 0;
constexpr UINT kAskAgainMs = 3000;

void requestClose() {
    ++g_closeRequests;
    if (PostMessageW(g_parent, WM_CLOSE, 0, 0))
        say("close request " + std::to_string(g_closeRequests));
    else
        say("close request " + std::to_string(g_closeRequests) + ": the window is gone");
}

void deliverAnswer(ExecuteScriptCompletedHandler* handler, const std::string& answer) {
    say("answer " + answer);
    if (answer == "fail") {
        handler->Invoke(E_FAIL, nullptr);
    } else {
        const std::wstring json = L"\"" + std::wstring(answer.begin(), answer.end()) + L"\"";
        handler->Invoke(S_OK, json.c_str());
        if (answer == "asked" && g_nextAnswer < g_answers.size())
            later(kAskAgainMs, requestClose);
    }
    handler->Release();
}

// The settings the shell turned off, by name.
std::map<std::string, bool> g_turnedOff;
#define FAKE_SETTING(name)                                   \
    HRESULT STDMETHODCALLTYPE put_##name(BOOL on) override { \
        g_turnedOff[#name] = !on;                            \
        return S_OK;                                         \
    }

std::string narrow(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// A string the caller frees with CoTaskMemFree, as the runtime's are.
LPWSTR taskString(const std::wstring& text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    std::wcscpy(out, text.c_str());
    return out;
}

constexpr const wchar_t* kForeign = L"https://example.com/";
constexpr const wchar_t* kOurPage = L"https://tervane.localhost/index.html";

struct FakeNavigation final : NavigationStartingEventArgs {
    explicit FakeNavigation(const wchar_t* to) : uri(to) {}
    FAKE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = taskString(uri);
        return S_OK;
    }
    FAKE_NOTIMPL(get_IsUserInitiated, BOOL*)
    FAKE_NOTIMPL(get_IsRedirected, BOOL*)
    FAKE_NOTIMPL(get_RequestHeaders, IUnknown**)
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
        *out = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        cancel = value;
        return S_OK;
    }
    std::wstring uri;
    BOOL cancel = FALSE;
};

struct FakeNewWindow final : NewWindowRequestedEventArgs {
    FAKE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = taskString(kForeign);
        return S_OK;
    }
    FAKE_NOTIMPL(put_NewWindow, IUnknown*)
    FAKE_NOTIMPL(get_NewWindow, IUnknown**)
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value;
        return S_OK;
    }
    BOOL handled = FALSE;
};

struct FakeMessage final : WebMessageReceivedEventArgs {
    FakeMessage(const wchar_t* from, const wchar_t* message) : source(from), text(message) {}
    FAKE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
        *out = taskString(source);
        return S_OK;
    }
    FAKE_NOTIMPL(get_WebMessageAsJson, LPWSTR*)
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
        read = true;
        *out = taskString(text);
        return S_OK;
    }
    std::wstring source;
    std::wstring text;
    bool read = false;
};

// The shell's handlers, kept for the tries below.
NavigationStartingHandler* g_onNavigation = nullptr;
NavigationStartingHandler* g_onFrameNavigation = nullptr;
NewWindowRequestedHandler* g_onNewWindow = nullptr;
WebMessageReceivedHandler* g_onMessage = nullptr;
bool g_bridgeInstalled = false;

template <class Handler>
HRESULT keep(Handler*& slot, Handler* handler) {
    handler->AddRef();
    slot = handler;
    return S_OK;
}

WebView* webView();

void navigate(NavigationStartingHandler* handler, const char* what, const wchar_t* to) {
    FakeNavigation args(to);
    handler->Invoke(webView(), &args);
    say(std::string(what) + " to " + narrow(to) + ": " + (args.cancel ? "cancelled" : "allowed"));
}

ProcessFailedHandler* g_onProcessFailed = nullptr;

struct FakeProcessFailure final : ProcessFailedEventArgs {
    explicit FakeProcessFailure(int failed) : kind(failed) {}
    FAKE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* out) override {
        *out = kind;
        return S_OK;
    }
    int kind;
};

void processFailed(int kind) {
    say("process failure " + std::to_string(kind));
    FakeProcessFailure args(kind);
    g_onProcessFailed->Invoke(webView(), &args);
}

BOOL CALLBACK collectText(HWND child, LPARAM text) {
    wchar_t buffer[512] = {};
    GetWindowTextW(child, buffer, 512);
    if (buffer[0] != 0)
        *reinterpret_cast<std::wstring*>(text) += std::wstring(buffer) + L" | ";
    return TRUE;
}

// Reads and confirms the first dialog of this process, from a timer of the
// window's thread (a message box there runs its own message loop, which
// still fires the timer).
BOOL CALLBACK confirmDialog(HWND window, LPARAM found) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != GetCurrentProcessId())
        return TRUE;
    wchar_t className[64] = {};
    GetClassNameW(window, className, 64);
    if (std::wcscmp(className, L"#32770") != 0)
        return TRUE;
    std::wstring text;
    EnumChildWindows(window, collectText, reinterpret_cast<LPARAM>(&text));
    say("message box: " + narrow(text));
    PostMessageW(window, WM_COMMAND, IDOK, 0);
    *reinterpret_cast<bool*>(found) = true;
    return FALSE;
}

void CALLBACK confirmMessageBox(HWND, UINT, UINT_PTR timer, DWORD) {
    bool found = false;
    EnumWindows(confirmDialog, reinterpret_cast<LPARAM>(&found));
    if (found)
        KillTimer(nullptr, timer);
}

// What a page, or a link in it, could try; run once the page is opened, then
// the close request (or the single word's test).
void tryTheShell() {
    std::string leftOn;
    for (const char* name :
         {"IsStatusBarEnabled", "AreDevToolsEnabled", "AreDefaultContextMenusEnabled",
          "IsZoomControlEnabled", "AreBrowserAcceleratorKeysEnabled"}) {
        if (!g_turnedOff[name])
            leftOn += std::string(leftOn.empty() ? "" : ", ") + name;
    }
    say("settings left on: " + (leftOn.empty() ? std::string("none") : leftOn));
    navigate(g_onNavigation, "navigation", kOurPage);
    navigate(g_onNavigation, "navigation", kForeign);
    navigate(g_onFrameNavigation, "frame navigation", kForeign);
    FakeNewWindow window;
    g_onNewWindow->Invoke(webView(), &window);
    say(std::string("new window: ") + (window.handled ? "handled" : "not handled"));
    FakeMessage foreign(kForeign, L"{\"id\":1,\"cmd\":\"shell:close\",\"args\":{}}");
    g_onMessage->Invoke(webView(), &foreign);
    say(std::string("message from another document: ") + (foreign.read ? "read" : "not read"));
    FakeMessage ours(kOurPage, L"{\"id\":2,\"cmd\":\"no_such_command\",\"args\":{}}");
    g_onMessage->Invoke(webView(), &ours);
    if (g_answers.size() == 1 && g_answers[0] == "fatal") {
        // Once the answer to the command above is in.
        later(200, [] {
            SetTimer(nullptr, 0, 100, confirmMessageBox);
            FakeMessage start(kOurPage,
                              L"{\"id\":3,\"cmd\":\"guitar_xbox_monitor_start\",\"args\":{}}");
            g_onMessage->Invoke(webView(), &start);
        });
        return;
    }
    if (g_answers.size() == 1 && g_answers[0] == "crash") {
        processFailed(kRenderProcessUnresponsive);
        later(300, [] {
            SetTimer(nullptr, 0, 100, confirmMessageBox);
            processFailed(kBrowserProcessExited);
        });
        return;
    }
    later(200, requestClose);
}

struct FakeSettings final : Settings3 {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = IsEqualIID(iid, kIidSettings3) ? this : nullptr;
        return *out ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    FAKE_NOTIMPL(get_IsScriptEnabled, BOOL*)
    FAKE_NOTIMPL(put_IsScriptEnabled, BOOL)
    FAKE_NOTIMPL(get_IsWebMessageEnabled, BOOL*)
    FAKE_NOTIMPL(put_IsWebMessageEnabled, BOOL)
    FAKE_NOTIMPL(get_AreDefaultScriptDialogsEnabled, BOOL*)
    FAKE_NOTIMPL(put_AreDefaultScriptDialogsEnabled, BOOL)
    FAKE_NOTIMPL(get_IsStatusBarEnabled, BOOL*)
    FAKE_SETTING(IsStatusBarEnabled)
    FAKE_NOTIMPL(get_AreDevToolsEnabled, BOOL*)
    FAKE_SETTING(AreDevToolsEnabled)
    FAKE_NOTIMPL(get_AreDefaultContextMenusEnabled, BOOL*)
    FAKE_SETTING(AreDefaultContextMenusEnabled)
    FAKE_NOTIMPL(get_AreHostObjectsAllowed, BOOL*)
    FAKE_NOTIMPL(put_AreHostObjectsAllowed, BOOL)
    FAKE_NOTIMPL(get_IsZoomControlEnabled, BOOL*)
    FAKE_SETTING(IsZoomControlEnabled)
    FAKE_NOTIMPL(get_IsBuiltInErrorPageEnabled, BOOL*)
    FAKE_NOTIMPL(put_IsBuiltInErrorPageEnabled, BOOL)
    FAKE_NOTIMPL(get_UserAgent, LPWSTR*)
    FAKE_NOTIMPL(put_UserAgent, LPCWSTR)
    FAKE_NOTIMPL(get_AreBrowserAcceleratorKeysEnabled, BOOL*)
    FAKE_SETTING(AreBrowserAcceleratorKeysEnabled)
};

FakeSettings g_settings;

struct FakeWebView final : WebView {
    FAKE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE get_Settings(Settings** settings) override {
        *settings = &g_settings;
        return S_OK;
    }
    FAKE_NOTIMPL(get_Source, LPWSTR*)
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) override {
        say(g_bridgeInstalled ? "page opened" : "page opened before the bridge was installed");
        later(50, tryTheShell);
        return S_OK;
    }
    FAKE_NOTIMPL(NavigateToString, LPCWSTR)
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(NavigationStartingHandler* handler,
                                                     EventToken*) override {
        return keep(g_onNavigation, handler);
    }
    FAKE_OK(remove_NavigationStarting, EventToken)
    FAKE_NOTIMPL(add_ContentLoading, IUnknown*, EventToken*)
    FAKE_NOTIMPL(remove_ContentLoading, EventToken)
    FAKE_NOTIMPL(add_SourceChanged, IUnknown*, EventToken*)
    FAKE_NOTIMPL(remove_SourceChanged, EventToken)
    FAKE_NOTIMPL(add_HistoryChanged, IUnknown*, EventToken*)
    FAKE_NOTIMPL(remove_HistoryChanged, EventToken)
    FAKE_NOTIMPL(add_NavigationCompleted, IUnknown*, EventToken*)
    FAKE_NOTIMPL(remove_NavigationCompleted, EventToken)
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(NavigationStartingHandler* handler,
                                                          EventToken*) override {
        return keep(g_onFrameNavigation, handler);
    }
    FAKE_OK(remove_FrameNavigationStarting, EventToken)
    FAKE_NOTIMPL(add_FrameNavigationCompleted, IUnknown*, EventToken*)
    FAKE_NOTIMPL(remove_FrameNavigationCompleted, EventToken)
    FAKE_NOTIMPL(add_ScriptDialogOpening, IUnknown*, EventToken*)
    FAKE_NOTIMPL(remove_ScriptDialogOpening, EventToken)
    FAKE_NOTIMPL(add_PermissionRequested, IUnknown*, EventToken*)
    FAKE_NOTIMPL(remove_PermissionRequested, EventToken)
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ProcessFailedHandler* handler,
                                                EventToken*) override {
        return keep(g_onProcessFailed, handler);
    }
    FAKE_OK(remove_ProcessFailed, EventToken)
    HRESULT STDMETHODCALLTYPE
    AddScriptToExecuteOnDocumentCreated(LPCWSTR, AddScriptCompletedHandler* handler) override {
        handler->AddRef();
        later(20, [handler] {
            g_bridgeInstalled = true;
            handler->Invoke(S_OK, L"1");
            handler->Release();
        });
        return S_OK;
    }
    FAKE_NOTIMPL(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown* handler) override {
        // Answers and events for the page need no answer; only the close
        // question waits for one.
        if (std::wcsstr(script, L"\"id\":2"))
            say("answer to message 2: " + narrow(script));
        if (!handler || !std::wcsstr(script, L"closeRequested"))
            return S_OK;
        ExecuteScriptCompletedHandler* completed = nullptr;
        if (FAILED(handler->QueryInterface(kIidExecuteScriptCompletedHandler,
                                           reinterpret_cast<void**>(&completed)))) {
            say("the close question's handler is not an ExecuteScriptCompletedHandler");
            return E_NOINTERFACE;
        }
        const std::string answer =
            g_nextAnswer < g_answers.size() ? g_answers[g_nextAnswer++] : "hang";
        say("close question, will answer " + answer);
        if (answer == "hang")
            return S_OK;  // the reference is kept: a hung page never lets go
        later(50, [completed, answer] { deliverAnswer(completed, answer); });
        return S_OK;
    }
    FAKE_NOTIMPL(CapturePreview, int, IStream*, IUnknown*)
    FAKE_NOTIMPL(Reload)
    FAKE_NOTIMPL(PostWebMessageAsJson, LPCWSTR)
    FAKE_NOTIMPL(PostWebMessageAsString, LPCWSTR)
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceivedHandler* handler,
                                                     EventToken*) override {
        return keep(g_onMessage, handler);
    }
    FAKE_OK(remove_WebMessageReceived, EventToken)
    FAKE_NOTIMPL(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, IUnknown*)
    FAKE_NOTIMPL(get_BrowserProcessId, UINT32*)
    FAKE_NOTIMPL(get_CanGoBack, BOOL*)
    FAKE_NOTIMPL(get_CanGoForward, BOOL*)
    FAKE_NOTIMPL(GoBack)
    FAKE_NOTIMPL(GoForward)
    FAKE_NOTIMPL(GetDevToolsProtocolEventReceiver, LPCWSTR, IUnknown**)
    FAKE_NOTIMPL(Stop)
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(NewWindowRequestedHandler* handler,
                                                     EventToken*) override {
        return keep(g_onNewWindow, handler);
    }
    FAKE_OK(remove_NewWindowRequested, EventToken)
    FAKE_NOTIMPL(add_DocumentTitleChanged, IUnknown*, EventToken*)
    FAKE_NOTIMPL(remove_DocumentTitleChanged, EventToken)
    FAKE_NOTIMPL(get_DocumentTitle, LPWSTR*)
    FAKE_NOTIMPL(AddHostObjectToScript, LPCWSTR, void*)
    FAKE_NOTIMPL(RemoveHostObjectFromScript, LPCWSTR)
    FAKE_NOTIMPL(OpenDevToolsWindow)
    FAKE_NOTIMPL(add_ContainsFullScreenElementChanged, IUnknown*, EventToken*)
    FAKE_NOTIMPL(remove_ContainsFullScreenElementChanged, EventToken)
    FAKE_NOTIMPL(get_ContainsFullScreenElement, BOOL*)
    FAKE_OK(add_WebResourceRequested, WebResourceRequestedHandler*, EventToken*)
    FAKE_OK(remove_WebResourceRequested, EventToken)
    FAKE_OK(AddWebResourceRequestedFilter, LPCWSTR, int)
};

FakeWebView g_webView;

WebView* webView() {
    return &g_webView;
}

struct FakeController final : Controller {
    FAKE_IUNKNOWN
    FAKE_NOTIMPL(get_IsVisible, BOOL*)
    FAKE_OK(put_IsVisible, BOOL)
    FAKE_NOTIMPL(get_Bounds, RECT*)
    FAKE_OK(put_Bounds, RECT)
    FAKE_NOTIMPL(get_ZoomFactor, double*)
    FAKE_NOTIMPL(put_ZoomFactor, double)
    FAKE_NOTIMPL(add_ZoomFactorChanged, IUnknown*, EventToken*)
    FAKE_NOTIMPL(remove_ZoomFactorChanged, EventToken)
    FAKE_NOTIMPL(SetBoundsAndZoomFactor, RECT, double)
    FAKE_OK(MoveFocus, int)
    FAKE_NOTIMPL(add_MoveFocusRequested, IUnknown*, EventToken*)
    FAKE_NOTIMPL(remove_MoveFocusRequested, EventToken)
    FAKE_NOTIMPL(add_GotFocus, IUnknown*, EventToken*)
    FAKE_NOTIMPL(remove_GotFocus, EventToken)
    FAKE_NOTIMPL(add_LostFocus, IUnknown*, EventToken*)
    FAKE_NOTIMPL(remove_LostFocus, EventToken)
    FAKE_NOTIMPL(add_AcceleratorKeyPressed, IUnknown*, EventToken*)
    FAKE_NOTIMPL(remove_AcceleratorKeyPressed, EventToken)
    FAKE_NOTIMPL(get_ParentWindow, HWND*)
    FAKE_NOTIMPL(put_ParentWindow, HWND)
    FAKE_OK(NotifyParentWindowPositionChanged)
    HRESULT STDMETHODCALLTYPE Close() override {
        say("web view closed");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(WebView** webView) override {
        *webView = &g_webView;
        return S_OK;
    }
};

FakeController g_controller;

struct FakeEnvironment final : Environment {
    FAKE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2Controller(HWND parent, ControllerCompletedHandler* handler) override {
        const char* answers = std::getenv("TERVANE_FAKE_WEBVIEW");
        if (!answers)
            return E_NOTIMPL;
        for (std::string rest = answers; !rest.empty();) {
            const std::size_t comma = rest.find(',');
            g_answers.push_back(rest.substr(0, comma));
            rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        }
        g_parent = parent;
        handler->Invoke(S_OK, &g_controller);
        return S_OK;
    }
    FAKE_NOTIMPL(CreateWebResourceResponse, IStream*, int, LPCWSTR, LPCWSTR, WebResourceResponse**)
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
