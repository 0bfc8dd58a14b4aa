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
//                   process ends and the runtime cannot make an environment
//                   any more
//   fatal           the page opens the Xbox device page ("monitor start")
//   flash           the page opens the Xbox device page and starts an update
//                   once the device is connected; during it the session is
//                   asked to end, the page's process ends (the runtime shows
//                   an error page until a reload), the browser process ends
//                   (the web view is closed for good), and once the web view
//                   is back it ends again, after which the runtime cannot
//                   make a web view any more
// and the message box the program then shows is read and answered (No where
// there is a choice). Without the variable, the environment's refusal comes
// with the message box read too. The page's files are asked for as the
// runtime does once the page opens.
// What it does goes to standard error, one "fake-webview: " line each; a
// message box shown while one of the shell's event handlers runs is
// reported, as the runtime does not allow that.
// readMessageBox (for rundll32) reads and answers another process's message
// box, for a program that never loads this library.
#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device_lock.h"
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

// How many of the shell's event handlers run at the moment.
int g_inEvent = 0;

template <class Handler, class Args>
void raise(Handler* handler, Args* args);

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
    raise(handler, &args);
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
    raise(g_onProcessFailed, &args);
}

template <class Handler, class Args>
void raise(Handler* handler, Args* args) {
    ++g_inEvent;
    handler->Invoke(webView(), args);
    --g_inEvent;
}

BOOL CALLBACK collectText(HWND child, LPARAM text) {
    wchar_t buffer[512] = {};
    GetWindowTextW(child, buffer, 512);
    if (buffer[0] != 0)
        *reinterpret_cast<std::wstring*>(text) += std::wstring(buffer) + L" | ";
    return TRUE;
}

BOOL CALLBACK collectStaticText(HWND child, LPARAM text) {
    wchar_t className[64] = {};
    GetClassNameW(child, className, 64);
    if (_wcsicmp(className, L"Static") == 0 && IsWindowVisible(child))
        collectText(child, text);
    return TRUE;
}

// What the window shows of its own, without a web view.
void reportWindowText() {
    std::wstring text;
    EnumChildWindows(g_parent, collectStaticText, reinterpret_cast<LPARAM>(&text));
    std::string line = narrow(text);
    for (char& c : line) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    say("window shows: " + line);
}

// Reads and answers the first dialog of this process (or, for
// readMessageBox, of another one): No where it offers a choice, else OK.
struct DialogSearch {
    bool ours;
    bool found = false;
};

// Whether another thread could take the device lock now (a mutex is
// reentrant for the thread holding it, so the probe runs on one of its own).
DWORD WINAPI probeDeviceLock(void* free) {
    tervane::device_lock::DeviceLock probe("fake-webview");
    *static_cast<bool*>(free) = probe.held();
    return 0;
}

bool deviceLockFree() {
    bool free = false;
    const HANDLE thread = CreateThread(nullptr, 0, probeDeviceLock, &free, 0, nullptr);
    if (!thread)
        return false;
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    return free;
}

BOOL CALLBACK confirmDialog(HWND window, LPARAM search) {
    auto& wanted = *reinterpret_cast<DialogSearch*>(search);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if ((process == GetCurrentProcessId()) != wanted.ours)
        return TRUE;
    wchar_t className[64] = {};
    GetClassNameW(window, className, 64);
    if (std::wcscmp(className, L"#32770") != 0 || !IsWindowVisible(window))
        return TRUE;
    std::wstring text;
    EnumChildWindows(window, collectText, reinterpret_cast<LPARAM>(&text));
    say("message box: " + narrow(text));
    wchar_t title[128] = {};
    GetWindowTextW(window, title, 128);
    say("message box title: " + narrow(title));
    say(std::string("message box with the device lock ") + (deviceLockFree() ? "free" : "taken"));
    if (wanted.ours)
        say(std::string("message box owner: ") +
            (g_parent && GetWindow(window, GW_OWNER) == g_parent ? "the window" : "none"));
    if (g_inEvent > 0)
        say("message box inside a web view event handler");
    PostMessageW(window, WM_COMMAND, GetDlgItem(window, IDNO) ? IDNO : IDOK, 0);
    wanted.found = true;
    return FALSE;
}

// From a timer of the window's thread (a message box there runs its own
// message loop, which still fires the timer).
// How many boxes the watch still reads: each is answered before the timer
// fires again, since the box's own loop handles the answer first.
int g_boxesExpected = 1;

void CALLBACK confirmMessageBox(HWND, UINT, UINT_PTR timer, DWORD) {
    DialogSearch search{true};
    EnumWindows(confirmDialog, reinterpret_cast<LPARAM>(&search));
    if (search.found && --g_boxesExpected <= 0)
        KillTimer(nullptr, timer);
}

void watchForMessageBox() {
    SetTimer(nullptr, 0, 100, confirmMessageBox);
}

// Logging off as Windows asks it: every top-level window is asked first.
void queryEndSession(const char* when) {
    const LRESULT answer = SendMessageW(g_parent, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    wchar_t reason[256] = {};
    DWORD size = 256;
    std::string line = std::string("end session ") + when + ": " + (answer ? "allowed" : "refused");
    // Windows keeps the reason a window gives (Wine has no way to read it).
    using QueryFn = BOOL(WINAPI*)(HWND, LPWSTR, DWORD*);
    const auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "ShutdownBlockReasonQuery")));
    if (query && query(g_parent, reason, &size))
        line += ", reason: " + narrow(reason);
    say(line);
}

// The runtime asks the shell for a page file, as for every request under the
// filter, and reports the response's status and headers.
struct FakeResponse final : WebResourceResponse {
    FAKE_IUNKNOWN
    int status = 0;
    std::wstring headers;
};
std::deque<FakeResponse> g_responses;

struct FakeRequest final : WebResourceRequest {
    explicit FakeRequest(const wchar_t* to) : uri(to) {}
    FAKE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = taskString(uri);
        return S_OK;
    }
    std::wstring uri;
};

struct FakeResourceRequested final : WebResourceRequestedEventArgs {
    explicit FakeResourceRequested(const wchar_t* to) : request(to) {}
    FAKE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE get_Request(WebResourceRequest** out) override {
        *out = &request;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(WebResourceResponse** out) override {
        *out = response;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(WebResourceResponse* value) override {
        response = value;
        return S_OK;
    }
    FakeRequest request;
    WebResourceResponse* response = nullptr;
};

WebResourceRequestedHandler* g_onResource = nullptr;

void requestFile(const wchar_t* uri) {
    FakeResourceRequested args(uri);
    raise(g_onResource, &args);
    const auto* response = static_cast<FakeResponse*>(args.response);
    if (!response) {
        say("request " + narrow(uri) + ": no response");
        return;
    }
    std::wstring headers = response->headers;
    for (std::size_t at; (at = headers.find(L"\r\n")) != std::wstring::npos;)
        headers.replace(at, 2, L" | ");
    say("request " + narrow(uri) + ": " + std::to_string(response->status) + " " + narrow(headers));
}

// The page's commands, as its bridge posts them.
void command(int id, const wchar_t* name) {
    const std::wstring text =
        L"{\"id\":" + std::to_wstring(id) + L",\"cmd\":\"" + name + L"\",\"args\":{}}";
    FakeMessage message(kOurPage, text.c_str());
    say("command " + narrow(name));
    raise(g_onMessage, &message);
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
    raise(g_onNewWindow, &window);
    say(std::string("new window: ") + (window.handled ? "handled" : "not handled"));
    FakeMessage foreign(kForeign, L"{\"id\":1,\"cmd\":\"shell:close\",\"args\":{}}");
    raise(g_onMessage, &foreign);
    say(std::string("message from another document: ") + (foreign.read ? "read" : "not read"));
    command(2, L"no_such_command");
    requestFile(kOurPage);
    requestFile(L"https://tervane.localhost/no-such-file.js");
    queryEndSession("with no update");
    const std::string word = g_answers.size() == 1 ? g_answers[0] : "";
    if (word == "fatal") {
        // Once the answer to the command above is in.
        later(200, [] {
            watchForMessageBox();
            command(3, L"guitar_xbox_monitor_start");
        });
        return;
    }
    if (word == "flash") {
        later(100, [] { command(3, L"guitar_xbox_monitor_start"); });
        return;
    }
    if (word == "crash") {
        processFailed(kRenderProcessUnresponsive);
        later(300, [] {
            watchForMessageBox();
            g_failLater = 6;  // the loader's two tries, for each of the three attempts
            processFailed(kBrowserProcessExited);
        });
        return;
    }
    later(200, requestClose);
}

// The flash: the update starts once the device is connected; while it runs,
// the session is asked to end and the page's process ends.
bool g_connected = false;
bool g_updating = false;
int g_pagesOpened = 0;
bool g_refuseWebViews = false;
bool g_closedWithoutWebView = false;
// Pages that came back during the flash, and the last of them that heard the
// update again.
int g_pagesBack = 0;
int g_updatingHeardBy = 0;

// A page that comes back says so, as the real page does at its start.
void pageReady() {
    ++g_pagesBack;
    command(6, L"shell:ready");
}

void watchTheFlash(const wchar_t* script) {
    if (!g_connected &&
        std::wcsstr(script, L"\"event\":\"guitar_xbox:status\",\"payload\":\"CONNECTED\"")) {
        g_connected = true;
        later(100, [] { command(4, L"guitar_xbox_firmware_upgrade"); });
    }
    if (g_pagesBack > g_updatingHeardBy &&
        std::wcsstr(script, L"\"event\":\"guitar_xbox:status\",\"payload\":\"UPDATING\"")) {
        g_updatingHeardBy = g_pagesBack;
        say("page back " + std::to_string(g_pagesBack) + ": UPDATING");
    }
    if (!g_updating &&
        std::wcsstr(script, L"\"event\":\"guitar_xbox:status\",\"payload\":\"UPDATING\"")) {
        g_updating = true;
        later(100, [] {
            queryEndSession("during the update");
            processFailed(kRenderProcessExited);
        });
    }
}

// After a reload or a new web view: the browser process ends, once with a
// web view to be had again, then for good.
void pageBackDuringTheFlash() {
    later(200, [] {
        if (g_pagesOpened > 1) {
            g_refuseWebViews = true;
            // The question of a close without a web view, then the last box.
            g_boxesExpected = 2;
            watchForMessageBox();
        }
        processFailed(kBrowserProcessExited);
    });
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
        g_bridgeInstalled = false;  // a new web view installs it again
        if (++g_pagesOpened == 1)
            later(50, tryTheShell);
        else if (g_answers.size() == 1 && g_answers[0] == "flash")
            later(20, [] {
                pageReady();
                pageBackDuringTheFlash();
            });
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
        if (g_answers.size() == 1 && g_answers[0] == "flash")
            watchTheFlash(script);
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
    HRESULT STDMETHODCALLTYPE Reload() override {
        // The same page again: its navigation, then a new document.
        say("page reloaded");
        later(50, [] {
            navigate(g_onNavigation, "navigation", kOurPage);
            // The page starts at its home screen, which prepares an update.
            command(5, L"guitar_xbox_prepare_update");
            pageReady();
            pageBackDuringTheFlash();
        });
        return S_OK;
    }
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
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(WebResourceRequestedHandler* handler,
                                                       EventToken*) override {
        return keep(g_onResource, handler);
    }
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
        if (!answers) {
            g_parent = parent;
            watchForMessageBox();
            return E_NOTIMPL;
        }
        if (g_refuseWebViews) {
            say("web view refused");
            // Closed by the system while the update runs without a web view.
            if (!g_closedWithoutWebView) {
                g_closedWithoutWebView = true;
                later(50, requestClose);
            }
            later(300, reportWindowText);
            handler->AddRef();
            later(20, [handler] {
                handler->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
                handler->Release();
            });
            return S_OK;
        }
        for (std::string rest = g_answers.empty() ? answers : ""; !rest.empty();) {
            const std::size_t comma = rest.find(',');
            g_answers.push_back(rest.substr(0, comma));
            rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        }
        g_parent = parent;
        say("web view made");
        handler->Invoke(S_OK, &g_controller);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int status, LPCWSTR,
                                                        LPCWSTR headers,
                                                        WebResourceResponse** out) override {
        FakeResponse& response = g_responses.emplace_back();
        response.status = status;
        response.headers = headers ? headers : L"";
        *out = &response;
        return S_OK;
    }
};

FakeEnvironment g_environment;

}  // namespace

extern "C" {

// rundll32 fake_webview2_runtime.dll,readMessageBox: waits up to 60 s for
// another process's message box, reads it and answers it.
__declspec(dllexport) void CALLBACK readMessageBox(HWND, HINSTANCE, LPSTR, int) {
    for (int waited = 0; waited < 60000; waited += 100) {
        DialogSearch search{false};
        EnumWindows(confirmDialog, reinterpret_cast<LPARAM>(&search));
        if (search.found)
            return;
        Sleep(100);
    }
    say("no message box");
}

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
