// The window on Windows: a frameless Win32 window hosting WebView2 through our
// own interface declarations (webview2_api_win32.h) and loader.
//
// The page is served from memory to https://tervane.localhost/ through a
// web-resource-requested filter, so no server runs and nothing leaves the
// machine (.localhost names never resolve off the host). The web view shows
// nothing else: navigations elsewhere are cancelled, new windows refused, and
// only our page's messages reach the bridge. The bridge rides on WebView2's
// web messages.
//
// Everything the window does for others runs from its own message loop: work
// from other threads (scripts for the page), the page's commands and its
// shell requests (close, drag, open an address) are queued and handed to the
// window thread with one PostMessageW, never run inside the runtime's event
// handlers, where a modal step (a message box, the elevation prompt) or a
// nested message loop is not allowed.
#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "log_file.h"
#include "logger.h"
#include "one_window.h"
#include "usb_flags.h"
#include "webview2_api_win32.h"
#include "webview2_com_win32.h"
#include "webview2_loader_win32.h"
#include "window_shell.h"

namespace tervane::window {
namespace {

using wv2::Callback;
using wv2::hresultText;
using wv2::narrow;
using wv2::release;
using wv2::widen;

const logging::Logger kLog("ui::shell");

constexpr UINT kRunTasks = WM_APP + 1;
constexpr UINT_PTR kCloseQuestionTimer = 1;
constexpr UINT_PTR kNativeStatusTimer = 2;
constexpr UINT kNativeStatusEveryMs = 250;
constexpr std::wstring_view kPageRoot = L"https://tervane.localhost/";
// Resource id of the program icon (tervane-updater.rc).
constexpr int kIconResource = 1;
constexpr UINT kBaseDpi = 96;
// Browser processes that end are replaced this many times in one run of the
// program; one more ends it.
constexpr int kMaxRecreations = 3;
constexpr wchar_t kRuntimeInstaller[] = L"https://go.microsoft.com/fwlink/p/?LinkId=2124703";
constexpr wchar_t kUpdateBlocksShutdown[] =
    L"Updating controller firmware: do not turn off the computer";
constexpr std::string_view kUpdating = "UPDATING";
// On every response: the page's files come from its own origin only.
const std::wstring kSecurityHeader = L"Content-Security-Policy: " + widen(kContentSecurityPolicy);

bool isPageAddress(const wchar_t* address) {
    return address && std::wstring_view(address).starts_with(kPageRoot);
}

// The window's DPI: Windows 10 1607 and later know it per window; before
// that, the system DPI applies to every window.
UINT windowDpi(HWND hwnd) {
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (getDpiForWindow) {
        if (const UINT dpi = getDpiForWindow(hwnd))
            return dpi;
    }
    HDC dc = GetDC(hwnd);
    const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 0;
    if (dc)
        ReleaseDC(hwnd, dc);
    return dpi > 0 ? static_cast<UINT>(dpi) : kBaseDpi;
}

class Wv2Shell final : public WindowShell,
                       public WindowActions,
                       public std::enable_shared_from_this<Wv2Shell> {
public:
    explicit Wv2Shell(WindowOptions options) : options_(std::move(options)) {}

    void start();
    // Puts a failure that ends the program in front of the user (a window
    // program has no console); offers the runtime's installer when the web
    // view was at fault.
    void tellUser(const std::string& why);
    // Why the program cannot go on, as its user would put it.
    std::string inUsersWords(const std::string& why) const;

    bool emit(std::string_view event, const nlohmann::json& payload) override;
    void* nativeWindowHandle() const override { return hwnd_.load(); }
    void run() override;
    void close() override;

    // The page's shell requests: queued, run from the message loop.
    void closeWindow(bool confirmed) override;
    void pageReady() override;
    void startDrag() override;
    void openExternal(const std::string& address) override;

private:
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    void createWindow();
    void centreOn(HWND hwnd, const RECT& work);
    // Asks the runtime for an environment; environmentReady() hears the end.
    std::string startEnvironment();
    HRESULT environmentReady(HRESULT result, wv2::Environment* environment);
    void createWebView();
    HRESULT controllerReady(HRESULT result, wv2::Controller* controller);
    bool applySettings();
    bool addHandlers();
    // A handler that hands the event's arguments to `member` while the shell
    // exists; the caller owns its one reference.
    template <class Handler, class Args>
    Handler* eventHandler(const IID& iid, HRESULT (Wv2Shell::*member)(Args*));
    HRESULT bridgeInstalled(HRESULT result);
    HRESULT navigationStarting(wv2::NavigationStartingEventArgs* args);
    HRESULT newWindowRequested(wv2::NewWindowRequestedEventArgs* args);
    HRESULT processFailed(wv2::ProcessFailedEventArgs* args);
    HRESULT pageMessage(wv2::WebMessageReceivedEventArgs* args);
    HRESULT serveFile(wv2::WebResourceRequestedEventArgs* args);
    void fitToWindow();
    // The browser process ended: the web view is closed for good and made
    // again, up to kMaxRecreations times.
    void recreateWebView(std::string why);
    // The web view could not be made or could not open the page.
    void webViewFailed(std::string why);
    void dropWebView();
    void fail(std::string why);
    // Tells the user why the program ends, then closes the window.
    void closeWithFailure();
    // Without a page during an update: the window shows the update's
    // status as plain text until the run ends.
    void showNativeStatus();
    void refreshNativeStatus();
    // A firmware update runs while the page was last told "UPDATING".
    bool updateRunning();
    void updateStarted();
    void updateEnded(const std::string& status);

    // Queues work for the window thread; safe from any thread. Dropped once
    // the window is closed.
    void postTask(std::function<void()> task);
    void runTasks();
    void queueScript(std::string script);
    void destroyWindow();
    // A close asked for by the system (WM_CLOSE: Alt+F4, the taskbar): the
    // page has its say first (see Bridge::closeQuestionScript).
    void askPageBeforeClosing();
    void settleCloseQuestion(bool keepOpen);
    // Closes, or, while an update runs, asks the user in a box owned by the
    // window (restored and in front first) whatever the page said.
    void closeUnlessUpdating();
    void dragWindow();
    void openWithSystem(const std::string& address);

    WindowOptions options_;
    std::unique_ptr<Bridge> bridge_;
    // Written on the window thread, read from any (nativeWindowHandle, the
    // queue's wake-up).
    std::atomic<HWND> hwnd_{nullptr};
    wv2::Environment* environment_ = nullptr;
    wv2::Controller* controller_ = nullptr;
    wv2::WebView* webView_ = nullptr;
    bool windowMade_ = false;
    std::string failure_;
    bool webViewFault_ = false;  // the failure is the web view's
    bool pageShown_ = false;     // the page was opened once
    bool recovering_ = false;    // a web view is being made again
    int recreations_ = 0;
    bool failPending_ = false;   // failed while an update ran: closes at its end
    bool told_ = false;          // the failure was shown to the user
    HWND statusText_ = nullptr;  // the update's status in place of the page

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool drainQueued_ = false;
    bool closed_ = false;
    bool closeQuestion_ = false;  // window thread only
    bool askingUser_ = false;     // the native close question is open
    bool runningTasks_ = false;   // window thread only
    // The status events whose last payload was "UPDATING" (guarded by mutex_).
    std::set<std::string, std::less<>> updating_;
};

std::wstring userDataFolder() {
    // The runtime keeps its cache here; the program itself keeps nothing.
    wchar_t base[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        length = GetTempPathW(MAX_PATH, base);
    std::wstring folder(base, length);
    if (!folder.empty() && folder.back() != L'\\')
        folder += L'\\';
    // The elevated copy (started for the USB flags reset) starts while the
    // first copy's browser processes are still ending, and a folder in use
    // by another browser refuses a new one.
    if (registry::processElevation() == registry::Elevation::elevated)
        return folder + L"com.tervane.ui.elevated";
    return folder + L"com.tervane.ui";
}

void Wv2Shell::start() {
    // WebView2 wants a single-threaded apartment on the window's thread. A
    // second call on this thread (a second shell in tests) returns S_FALSE.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com))
        throw StartupError("COM cannot start (" + hresultText(com) + ")");

    // A page that comes back during an update (its process ended) starts at
    // its home screen, which asks for the USB flags reset: unelevated, that
    // starts an elevated copy and ends this process, flash and all.
    auto guarded = [weak = weak_from_this(), run = options_.commands](
                       std::string_view name, const nlohmann::json& args, shell::ShellRef window,
                       commands::Responder respond) {
        auto shell = weak.lock();
        if (shell && name.ends_with("_prepare_update") && shell->updateRunning()) {
            kLog.error("USB flags reset held back: a firmware update runs",
                       {{"command", std::string(name)}});
            respond(commands::Answer::success());
            return;
        }
        run(name, args, std::move(window), std::move(respond));
    };
    bridge_ = std::make_unique<Bridge>(
        std::move(guarded), *this,
        [weak = weak_from_this()](std::string script) {
            if (auto shell = weak.lock())
                shell->queueScript(std::move(script));
        },
        options_.pageStateFile);

    // The runtime is looked for before any window appears: without one the
    // program ends at once (the reason on standard error and in a message
    // box).
    const std::string error = startEnvironment();
    if (!error.empty()) {
        webViewFault_ = true;
        throw StartupError(error);
    }
    if (!failure_.empty())  // the runtime answered at once, with a failure
        throw StartupError(failure_);
    createWindow();
    windowMade_ = true;
    if (environment_)
        createWebView();
}

std::string Wv2Shell::startEnvironment() {
    auto* handler = new Callback<wv2::EnvironmentCompletedHandler, HRESULT, wv2::Environment*>(
        wv2::kIidEnvironmentCompletedHandler,
        [weak = weak_from_this()](HRESULT result, wv2::Environment* environment) {
            auto shell = weak.lock();
            return shell ? shell->environmentReady(result, environment) : S_OK;
        });
    std::string error = wv2::createEnvironment(userDataFolder(), handler);
    handler->Release();
    return error;
}

std::string Wv2Shell::inUsersWords(const std::string& why) const {
    if (!windowMade_ && !webViewFault_)
        return "Windows did not let it open its window";
    if (pageShown_)
        return "its window stopped working and could not be shown again";
    if (why.starts_with(wv2::kNoRuntimeInstalled))
        return "the Microsoft Edge WebView2 Runtime is not installed on this computer";
    return "the Microsoft Edge WebView2 Runtime on this computer did not work";
}

void Wv2Shell::tellUser(const std::string& why) {
    told_ = true;
    // The first sentence says what happened as a user sees it; registry
    // keys, files and error codes go to the log the box names.
    const std::string sentence =
        (pageShown_ ? "Tervane Updater has to close: " : "Tervane Updater cannot start: ") +
        inUsersWords(why) + ".";
    kLog.error(sentence, {{"details", why}});
    std::wstring text = widen(sentence);
    // The window waited for an update without a page: how it ended.
    if (failPending_ && options_.lastRun) {
        if (const auto run = options_.lastRun(); run && !run->running)
            text += L"\n\n" + widen(nativeStatusText(*run));
    }
    if (webViewFault_) {
        text +=
            L"\n\nTervane Updater shows its window with the Microsoft Edge WebView2 Runtime. "
            L"Install it, or repair it, from\n";
        text += kRuntimeInstaller;
        text += L"\nthen start Tervane Updater again.";
    }
    if (const std::string note = logFileNote(); !note.empty())
        text += L"\n\n" + widen(note);
    if (webViewFault_)
        text += L"\n\nOpen this address now?";
    // No update runs any more: a copy started while the box is open gets
    // the devices. The box is owned by the window while there is one, and in
    // front either way.
    releaseTheDevices();
    const HWND owner = hwnd_.load();
    if (owner && IsIconic(owner))
        ShowWindow(owner, SW_RESTORE);
    const UINT kind = (webViewFault_ ? MB_YESNO : MB_OK) | MB_ICONERROR | MB_SETFOREGROUND |
                      (owner ? MB_APPLMODAL : MB_TASKMODAL);
    const int answer = MessageBoxW(owner, text.c_str(), widen(kProgramName).c_str(), kind);
    if (!webViewFault_ || answer != IDYES)
        return;
    // The process ends right after: the address is handed over before
    // ShellExecuteExW returns, not from a thread of its own.
    SHELLEXECUTEINFOW open{};
    open.cbSize = sizeof open;
    open.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    open.hwnd = owner;
    open.lpVerb = L"open";
    open.lpFile = kRuntimeInstaller;
    open.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&open))
        kLog.error("cannot open the runtime's installer address",
                   {{"error", std::to_string(GetLastError())}});
}

void Wv2Shell::createWindow() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &Wv2Shell::windowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    windowClass.lpszClassName = kMainWindowClass;
    if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw StartupError("cannot register the window class (error " +
                           std::to_string(GetLastError()) + ")");

    // A popup has no frame, caption or sizing border, so its outer size is
    // the inner size: the page draws its own title bar. The system menu and
    // minimise box keep the taskbar button working (minimise and close from
    // the taskbar).
    // A popup given CW_USEDEFAULT opens at the screen's corner: it opens on
    // the monitor under the cursor (where the user started the program)
    // instead, centred on its work area.
    POINT cursor{};
    GetCursorPos(&cursor);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& work = monitor.rcWork;
    const DWORD style = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    const HWND hwnd = CreateWindowExW(
        WS_EX_APPWINDOW, kMainWindowClass, widen(options_.title).c_str(), style, work.left,
        work.top, options_.width, options_.height, nullptr, nullptr, instance, this);
    if (!hwnd)
        throw StartupError("cannot create the window (error " + std::to_string(GetLastError()) +
                           ")");
    centreOn(hwnd, work);
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);
    SetForegroundWindow(hwnd);
}

void Wv2Shell::centreOn(HWND hwnd, const RECT& work) {
    // The program is per-monitor DPI aware (its manifest): the logical size
    // becomes pixels at the DPI of the monitor the window opened on.
    const int dpi = static_cast<int>(windowDpi(hwnd));
    const int width = MulDiv(options_.width, dpi, kBaseDpi);
    const int height = MulDiv(options_.height, dpi, kBaseDpi);
    SetWindowPos(hwnd, nullptr, work.left + (work.right - work.left - width) / 2,
                 work.top + (work.bottom - work.top - height) / 2, width, height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

HRESULT Wv2Shell::environmentReady(HRESULT result, wv2::Environment* environment) {
    if (FAILED(result) || !environment) {
        webViewFailed("the WebView2 environment could not be created (" + hresultText(result) +
                      ")");
        return S_OK;
    }
    // Closed while the runtime started: nothing to show, nothing kept.
    if (windowMade_ && !hwnd_.load())
        return S_OK;
    environment_ = environment;
    environment_->AddRef();
    // A runtime that answers at once does so before the window exists;
    // start() makes the web view once it does.
    if (windowMade_)
        createWebView();
    return S_OK;
}

void Wv2Shell::createWebView() {
    auto* handler = new Callback<wv2::ControllerCompletedHandler, HRESULT, wv2::Controller*>(
        wv2::kIidControllerCompletedHandler,
        [weak = weak_from_this()](HRESULT result, wv2::Controller* controller) {
            auto shell = weak.lock();
            return shell ? shell->controllerReady(result, controller) : S_OK;
        });
    const HRESULT started = environment_->CreateCoreWebView2Controller(hwnd_.load(), handler);
    handler->Release();
    if (FAILED(started))
        webViewFailed("the web view could not be created (" + hresultText(started) + ")");
}

HRESULT Wv2Shell::controllerReady(HRESULT result, wv2::Controller* controller) {
    if (FAILED(result) || !controller) {
        // E_ABORT with the window gone: it was closed while the web view was
        // being made. With the window still there it would stay blank.
        if (result != E_ABORT || hwnd_.load())
            webViewFailed("the web view could not be created (" + hresultText(result) + ")");
        return S_OK;
    }
    if (!hwnd_.load()) {
        controller->Close();
        return S_OK;
    }
    controller_ = controller;
    controller_->AddRef();
    if (FAILED(controller_->get_CoreWebView2(&webView_)) || !webView_) {
        fail("the web view has no page");
        return S_OK;
    }
    if (!applySettings() || !addHandlers())
        return S_OK;

    // The page is opened only once the bridge is sure to be in its first
    // document (bridgeInstalled). The bridge lives in the top document only;
    // a frame gets none.
    const std::string bootstrap =
        "if(window===window.top){" +
        bridge_->documentStartScript("window.chrome.webview.postMessage(text)") + "}";
    auto* installed = new Callback<wv2::AddScriptCompletedHandler, HRESULT, LPCWSTR>(
        wv2::kIidAddScriptCompletedHandler, [weak = weak_from_this()](HRESULT result, LPCWSTR) {
            auto shell = weak.lock();
            return shell ? shell->bridgeInstalled(result) : S_OK;
        });
    const HRESULT added =
        webView_->AddScriptToExecuteOnDocumentCreated(widen(bootstrap).c_str(), installed);
    installed->Release();
    if (FAILED(added)) {
        fail("the page bridge could not be installed (" + hresultText(added) + ")");
        return S_OK;
    }

    fitToWindow();
    controller_->put_IsVisible(TRUE);
    controller_->MoveFocus(wv2::kMoveFocusProgrammatic);
    return S_OK;
}

bool Wv2Shell::applySettings() {
    // No browser around the page: no status bar, developer tools, context
    // menu or zoom, and no reload, print or find keys (a reload mid-update
    // would reset the page while the flash goes on).
    wv2::Settings* settings = nullptr;
    const HRESULT got = webView_->get_Settings(&settings);
    if (FAILED(got) || !settings) {
        fail("the web view's settings cannot be read (" + hresultText(got) + ")");
        return false;
    }
    const HRESULT results[] = {
        settings->put_IsStatusBarEnabled(FALSE),
        settings->put_AreDevToolsEnabled(FALSE),
        settings->put_AreDefaultContextMenusEnabled(FALSE),
        settings->put_IsZoomControlEnabled(FALSE),
    };
    wv2::Settings3* keys = nullptr;
    const HRESULT hasKeys =
        settings->QueryInterface(wv2::kIidSettings3, reinterpret_cast<void**>(&keys));
    release(settings);
    for (const HRESULT result : results) {
        if (FAILED(result)) {
            release(keys);
            fail("the web view's settings cannot be changed (" + hresultText(result) + ")");
            return false;
        }
    }
    if (FAILED(hasKeys) || !keys) {
        kLog.error("the WebView2 runtime is too old to turn browser keys off");
        return true;
    }
    const HRESULT keysOff = keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    release(keys);
    if (FAILED(keysOff)) {
        fail("the web view's browser keys cannot be turned off (" + hresultText(keysOff) + ")");
        return false;
    }
    return true;
}

template <class Handler, class Args>
Handler* Wv2Shell::eventHandler(const IID& iid, HRESULT (Wv2Shell::*member)(Args*)) {
    return new Callback<Handler, wv2::WebView*, Args*>(
        iid, [weak = weak_from_this(), member](wv2::WebView*, Args* args) {
            auto shell = weak.lock();
            return shell ? (shell.get()->*member)(args) : S_OK;
        });
}

bool Wv2Shell::addHandlers() {
    wv2::EventToken token{};
    auto* failed = eventHandler<wv2::ProcessFailedHandler>(wv2::kIidProcessFailedHandler,
                                                           &Wv2Shell::processFailed);
    auto* navigation = eventHandler<wv2::NavigationStartingHandler>(
        wv2::kIidNavigationStartingHandler, &Wv2Shell::navigationStarting);
    auto* newWindow = eventHandler<wv2::NewWindowRequestedHandler>(
        wv2::kIidNewWindowRequestedHandler, &Wv2Shell::newWindowRequested);
    auto* messages = eventHandler<wv2::WebMessageReceivedHandler>(
        wv2::kIidWebMessageReceivedHandler, &Wv2Shell::pageMessage);
    auto* files = eventHandler<wv2::WebResourceRequestedHandler>(
        wv2::kIidWebResourceRequestedHandler, &Wv2Shell::serveFile);
    const HRESULT results[] = {
        webView_->add_ProcessFailed(failed, &token),
        // The top document and frames alike.
        webView_->add_NavigationStarting(navigation, &token),
        webView_->add_FrameNavigationStarting(navigation, &token),
        webView_->add_NewWindowRequested(newWindow, &token),
        webView_->add_WebMessageReceived(messages, &token),
        webView_->AddWebResourceRequestedFilter((std::wstring(kPageRoot) + L"*").c_str(),
                                                wv2::kWebResourceContextAll),
        webView_->add_WebResourceRequested(files, &token),
    };
    for (IUnknown* handler :
         std::initializer_list<IUnknown*>{failed, navigation, newWindow, messages, files})
        handler->Release();

    for (const HRESULT result : results) {
        if (FAILED(result)) {
            fail("the web view's events cannot be handled (" + hresultText(result) + ")");
            return false;
        }
    }
    return true;
}

HRESULT Wv2Shell::bridgeInstalled(HRESULT result) {
    if (!webView_)
        return S_OK;  // closed meanwhile
    if (FAILED(result)) {
        fail("the page bridge could not be installed (" + hresultText(result) + ")");
        return S_OK;
    }
    const HRESULT navigated =
        webView_->Navigate((std::wstring(kPageRoot) + widen(options_.entry)).c_str());
    if (FAILED(navigated)) {
        webViewFailed("the page could not be opened (" + hresultText(navigated) + ")");
        return S_OK;
    }
    if (recovering_)
        kLog.info("the web view is back");
    pageShown_ = true;
    recovering_ = false;
    return S_OK;
}

HRESULT Wv2Shell::navigationStarting(wv2::NavigationStartingEventArgs* args) {
    // The window only ever shows our page: a link, a dropped file or a script
    // that would navigate elsewhere is refused.
    LPWSTR uri = nullptr;
    const bool ours = SUCCEEDED(args->get_Uri(&uri)) && isPageAddress(uri);
    if (!ours) {
        kLog.error("navigation away from the page refused", {{"url", uri ? narrow(uri) : ""}});
        args->put_Cancel(TRUE);
    }
    CoTaskMemFree(uri);
    return S_OK;
}

HRESULT Wv2Shell::newWindowRequested(wv2::NewWindowRequestedEventArgs* args) {
    // Handled without a new web view: no window opens.
    LPWSTR uri = nullptr;
    args->get_Uri(&uri);
    kLog.error("new window refused", {{"url", uri ? narrow(uri) : ""}});
    CoTaskMemFree(uri);
    args->put_Handled(TRUE);
    return S_OK;
}

HRESULT Wv2Shell::processFailed(wv2::ProcessFailedEventArgs* args) {
    int kind = -1;
    args->get_ProcessFailedKind(&kind);
    // The page comes back at its start, and asks the backend again for what
    // it shows; an update under way goes on meanwhile.
    switch (kind) {
        case wv2::kBrowserProcessExited:
            // The web view is closed for good: only a new one shows anything.
            // Made again from the message loop, never inside this event:
            // closing the old controller pumps messages.
            postTask([this] {
                recreateWebView(
                    "the web view's browser process ended (crash, runtime update or out of "
                    "memory)");
            });
            break;
        case wv2::kRenderProcessExited: {
            // The page is replaced by an error page; the web view itself lives.
            kLog.error("the web view's page process ended (crash or out of memory); reloading");
            postTask([this] {
                const HRESULT reloaded = webView_ ? webView_->Reload() : E_POINTER;
                if (FAILED(reloaded))
                    recreateWebView("the page could not be reloaded (" + hresultText(reloaded) +
                                    ")");
            });
            break;
        }
        case wv2::kRenderProcessUnresponsive:
            // It may still recover; the event repeats while it does not.
            kLog.error("the page is not answering");
            break;
        default:
            // Frames, GPU and helper processes: the runtime starts them again.
            kLog.error("a web view helper process ended", {{"kind", std::to_string(kind)}});
            break;
    }
    return S_OK;
}

HRESULT Wv2Shell::pageMessage(wv2::WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr;
    const bool ours = SUCCEEDED(args->get_Source(&source)) && isPageAddress(source);
    if (!ours)
        kLog.error("message from another document ignored",
                   {{"source", source ? narrow(source) : ""}});
    CoTaskMemFree(source);
    if (!ours)
        return S_OK;

    LPWSTR text = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&text)) || !text) {
        kLog.error("page message is not text");
        return S_OK;
    }
    // Commands may be modal (a message box, the elevation prompt) or end
    // the process: they run from the message loop, in arrival order.
    postTask([this, message = narrow(text)] { bridge_->receive(message, shared_from_this()); });
    CoTaskMemFree(text);
    return S_OK;
}

HRESULT Wv2Shell::serveFile(wv2::WebResourceRequestedEventArgs* args) {
    wv2::WebResourceRequest* request = nullptr;
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Request(&request)) || !request || FAILED(request->get_Uri(&uri)) || !uri) {
        release(request);
        return S_OK;
    }
    std::wstring_view path(uri);
    path.remove_prefix(std::min(path.size(), kPageRoot.size()));
    path = path.substr(0, path.find_first_of(L"?#"));
    const std::string file = narrow(path.empty() ? widen(options_.entry) : std::wstring(path));
    CoTaskMemFree(uri);
    release(request);
    if (!environment_)
        return S_OK;

    const auto bytes = options_.files ? options_.files(file) : std::nullopt;
    wv2::WebResourceResponse* response = nullptr;
    if (bytes) {
        IStream* stream = SHCreateMemStream(bytes->data(), static_cast<UINT>(bytes->size()));
        const std::wstring headers =
            L"Content-Type: " + widen(mimeTypeFor(file)) + L"\r\n" + kSecurityHeader;
        environment_->CreateWebResourceResponse(stream, 200, L"OK", headers.c_str(), &response);
        release(stream);
    } else {
        kLog.error("page file not found", {{"path", file}});
        environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", kSecurityHeader.c_str(),
                                                &response);
    }
    if (response) {
        args->put_Response(response);
        release(response);
    }
    return S_OK;
}

void Wv2Shell::fitToWindow() {
    const HWND hwnd = hwnd_.load();
    if (!controller_ || !hwnd)
        return;
    RECT client{};
    GetClientRect(hwnd, &client);
    controller_->put_Bounds(client);
}

void Wv2Shell::dropWebView() {
    if (controller_)
        controller_->Close();
    release(webView_);
    release(controller_);
    release(environment_);
}

void Wv2Shell::recreateWebView(std::string why) {
    dropWebView();
    webViewFault_ = true;
    if (recreations_ >= kMaxRecreations) {
        fail(why + "; the web view was made again " + std::to_string(recreations_) + " times");
        return;
    }
    ++recreations_;
    recovering_ = true;
    kLog.error(why + "; making the web view again", {{"attempt", std::to_string(recreations_)}});
    const std::string error = startEnvironment();
    if (!error.empty())
        webViewFailed(error);
}

void Wv2Shell::webViewFailed(std::string why) {
    webViewFault_ = true;
    // While a web view is made again, a failed attempt is followed by the
    // next one, from the message loop, until none is left.
    if (recovering_ && recreations_ < kMaxRecreations) {
        postTask([this, why = std::move(why)] { recreateWebView(why); });
        return;
    }
    fail(std::move(why));
}

void Wv2Shell::fail(std::string why) {
    kLog.error(why);
    if (failure_.empty())
        failure_ = std::move(why);
    // The window is gone already (or was never made): end the loop here.
    if (!hwnd_.load()) {
        PostQuitMessage(1);
        return;
    }
    // Ending the process would cut the flash: the window stays, without a
    // page, until the update ends (updateEnded).
    if (updateRunning()) {
        if (!failPending_) {
            kLog.error("the window stays until the firmware update ends");
            failPending_ = true;
            showNativeStatus();
        }
        return;
    }
    postTask([this] { closeWithFailure(); });
}

void Wv2Shell::showNativeStatus() {
    const HWND hwnd = hwnd_.load();
    if (!hwnd || statusText_ || !options_.lastRun)
        return;
    RECT client{};
    GetClientRect(hwnd, &client);
    statusText_ = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_CENTER, 0,
                                  client.bottom / 3, client.right, client.bottom, hwnd, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (!statusText_) {
        kLog.error("cannot show the update's status", {{"error", std::to_string(GetLastError())}});
        return;
    }
    SendMessageW(statusText_, WM_SETFONT,
                 reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    kLog.info("the window shows the update's status without a page");
    refreshNativeStatus();
    SetTimer(hwnd, kNativeStatusTimer, kNativeStatusEveryMs, nullptr);
}

void Wv2Shell::refreshNativeStatus() {
    const auto run = options_.lastRun ? options_.lastRun() : std::nullopt;
    if (!statusText_ || !run)
        return;
    std::wstring text;
    for (const wchar_t c : widen(nativeStatusText(*run))) {
        if (c == L'\n')
            text += L'\r';
        text += c;
    }
    SetWindowTextW(statusText_, text.c_str());
    if (!run->running) {
        if (const HWND hwnd = hwnd_.load())
            KillTimer(hwnd, kNativeStatusTimer);
    }
}

void Wv2Shell::closeWithFailure() {
    if (!hwnd_.load())
        return;
    // Said while the window still stands, so the box has an owner and
    // opens in front of it.
    if (!told_)
        tellUser(failure_);
    destroyWindow();
}

bool Wv2Shell::updateRunning() {
    std::lock_guard lock(mutex_);
    return !updating_.empty();
}

void Wv2Shell::updateStarted() {
    const HWND hwnd = hwnd_.load();
    if (hwnd && !ShutdownBlockReasonCreate(hwnd, kUpdateBlocksShutdown))
        kLog.error("cannot ask Windows to wait with shutting down",
                   {{"error", std::to_string(GetLastError())}});
}

void Wv2Shell::updateEnded(const std::string& status) {
    kLog.info("firmware update ended", {{"status", status}});
    if (const HWND hwnd = hwnd_.load())
        ShutdownBlockReasonDestroy(hwnd);
    if (failPending_) {
        refreshNativeStatus();
        closeWithFailure();
    }
}

bool Wv2Shell::emit(std::string_view event, const nlohmann::json& payload) {
    std::string script;
    try {
        script = Bridge::eventScript(event, payload);
    } catch (const nlohmann::json::exception& e) {
        kLog.error("event cannot be written", {{"event", std::string(event)}, {"error", e.what()}});
        return false;
    }
    // As on Linux: after the window closed the process is ending, and an
    // event with no page to reach is dropped, not reported as a failure.
    queueScript(std::move(script));
    // The shell follows the updates through the statuses it passes on: while
    // one runs, nothing the window does may end the process (a web view
    // that cannot be made again, logging off, shutting down).
    if (event.ends_with(":status") && payload.is_string()) {
        const std::string status = payload.get<std::string>();
        bool started = false;
        bool ended = false;
        {
            std::lock_guard lock(mutex_);
            const bool before = !updating_.empty();
            if (status == kUpdating)
                updating_.emplace(event);
            else if (auto at = updating_.find(event); at != updating_.end())
                updating_.erase(at);
            started = !before && !updating_.empty();
            ended = before && updating_.empty();
        }
        if (started)
            postTask([this] { updateStarted(); });
        if (ended)
            postTask([this, status] { updateEnded(status); });
    }
    return true;
}

void Wv2Shell::queueScript(std::string script) {
    postTask([this, script = std::move(script)] {
        // Before the page exists there is nobody to tell; the page asks for
        // the state it needs once it runs.
        if (webView_)
            webView_->ExecuteScript(widen(script).c_str(), nullptr);
    });
}

void Wv2Shell::postTask(std::function<void()> task) {
    HWND target = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        tasks_.push_back(std::move(task));
        if (drainQueued_)
            return;
        drainQueued_ = true;
        target = hwnd_.load();
    }
    if (!target || !PostMessageW(target, kRunTasks, 0, 0)) {
        std::lock_guard lock(mutex_);
        drainQueued_ = false;
    }
}

void Wv2Shell::runTasks() {
    // A task with a modal step runs a message loop of its own, which brings
    // the wake-up here again: the tasks queued meanwhile wait for it, so they
    // still run in order.
    if (runningTasks_)
        return;
    runningTasks_ = true;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) {
                drainQueued_ = false;
                break;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // One task that throws (out of memory) costs only itself.
        try {
            task();
        } catch (const std::exception& e) {
            kLog.error("window task failed", {{"error", e.what()}});
        }
    }
    runningTasks_ = false;
}

void Wv2Shell::run() {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (failure_.empty())
        return;
    if (!told_)
        tellUser(failure_);
    throw StartupError(failure_);
}

void Wv2Shell::close() {
    postTask([this] { destroyWindow(); });
}

void Wv2Shell::closeWindow(bool confirmed) {
    postTask([this, confirmed] {
        if (confirmed)
            destroyWindow();
        else
            closeUnlessUpdating();
    });
}

void Wv2Shell::pageReady() {
    // Runs from the message loop already (pageMessage): the page that came
    // back ends this round of recovery.
    recreations_ = 0;
    if (options_.pageReady)
        options_.pageReady(shared_from_this());
}

void Wv2Shell::closeUnlessUpdating() {
    const HWND hwnd = hwnd_.load();
    if (!hwnd)
        return;
    if (!updateRunning()) {
        destroyWindow();
        return;
    }
    if (askingUser_)
        return;
    askingUser_ = true;
    kLog.info("close request during a firmware update: asking the user");
    if (IsIconic(hwnd))
        ShowWindow(hwnd, SW_RESTORE);
    SetForegroundWindow(hwnd);
    // A message box has no buttons of our own: Yes closes anyway, No (the
    // default) keeps updating.
    const std::wstring text = widen(std::string(kCloseDuringUpdate)) + L"\n\n" +
                              widen(kCloseAnyway) + L"? (No: " + widen(kKeepUpdating) + L")";
    const int answer =
        MessageBoxW(hwnd, text.c_str(), widen(kProgramName).c_str(),
                    MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_SETFOREGROUND | MB_APPLMODAL);
    askingUser_ = false;
    if (answer == IDYES) {
        kLog.error("closed by the user during a firmware update");
        destroyWindow();
    } else {
        kLog.info("the user keeps the window open until the update ends");
    }
}

void Wv2Shell::startDrag() {
    postTask([this] { dragWindow(); });
}

void Wv2Shell::openExternal(const std::string& address) {
    postTask([this, address] { openWithSystem(address); });
}

void Wv2Shell::destroyWindow() {
    if (const HWND hwnd = hwnd_.load())
        DestroyWindow(hwnd);
}

void Wv2Shell::askPageBeforeClosing() {
    const HWND hwnd = hwnd_.load();
    if (!webView_ || !hwnd) {
        closeUnlessUpdating();
        return;
    }
    // Asked already: the page's answer, or the bound, settles both.
    if (closeQuestion_)
        return;
    closeQuestion_ = true;
    SetTimer(hwnd, kCloseQuestionTimer, Bridge::kCloseAnswerBoundMs, nullptr);
    auto* answered = new Callback<wv2::ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
        wv2::kIidExecuteScriptCompletedHandler,
        [weak = weak_from_this()](HRESULT result, LPCWSTR value) {
            auto shell = weak.lock();
            // Closed meanwhile, or the bound ran out first.
            if (!shell || !shell->closeQuestion_)
                return S_OK;
            shell->settleCloseQuestion(SUCCEEDED(result) && value &&
                                       Bridge::pageKeepsWindowOpen(narrow(value)));
            return S_OK;
        });
    const HRESULT sent =
        webView_->ExecuteScript(widen(Bridge::closeQuestionScript()).c_str(), answered);
    answered->Release();
    if (FAILED(sent))
        settleCloseQuestion(false);
}

void Wv2Shell::settleCloseQuestion(bool keepOpen) {
    closeQuestion_ = false;
    if (const HWND hwnd = hwnd_.load())
        KillTimer(hwnd, kCloseQuestionTimer);
    if (keepOpen)
        kLog.info("close request: the page asks the user first");
    else
        closeUnlessUpdating();
}

void Wv2Shell::dragWindow() {
    const HWND hwnd = hwnd_.load();
    if (!hwnd)
        return;
    // The web view's own window holds the mouse capture; handing the press to
    // the top-level window as a caption click lets Windows run the move.
    ReleaseCapture();
    SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

void Wv2Shell::openWithSystem(const std::string& address) {
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
        hwnd_.load(), L"open", widen(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32)
        kLog.error("cannot open external address",
                   {{"url", address}, {"error", std::to_string(result)}});
}

LRESULT CALLBACK Wv2Shell::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // No exception leaves for Windows' code, which is not C++.
    try {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
            auto* creating = static_cast<Wv2Shell*>(create->lpCreateParams);
            // Messages arrive before CreateWindowExW returns the handle.
            creating->hwnd_ = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creating));
        }
        auto* shell = reinterpret_cast<Wv2Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!shell)
            return DefWindowProcW(hwnd, message, wParam, lParam);
        return shell->handle(hwnd, message, wParam, lParam);
    } catch (const std::exception& e) {
        try {
            kLog.error("window message failed", {{"error", e.what()}});
        } catch (...) {
        }
    } catch (...) {
    }
    return 0;
}

LRESULT Wv2Shell::handle(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case kRunTasks:
            runTasks();
            return 0;
        case WM_SIZE:
            fitToWindow();
            return 0;
        case WM_MOVE:
        case WM_MOVING:
            // Menus and pop-ups of the page follow the window.
            if (controller_)
                controller_->NotifyParentWindowPositionChanged();
            return DefWindowProcW(hwnd, message, wParam, lParam);
        case WM_DPICHANGED: {
            // Moved to a monitor of another scale: Windows suggests the
            // rectangle that keeps the logical size.
            const auto* suggested = reinterpret_cast<const RECT*>(lParam);
            SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_CLOSE:
            askPageBeforeClosing();
            return 0;
        case WM_CTLCOLORSTATIC: {
            // The status in place of the page: light text on the window's
            // black.
            const auto dc = reinterpret_cast<HDC>(wParam);
            SetTextColor(dc, RGB(0xee, 0xee, 0xee));
            SetBkColor(dc, RGB(0, 0, 0));
            return reinterpret_cast<LRESULT>(GetStockObject(BLACK_BRUSH));
        }
        case WM_TIMER:
            if (wParam == kNativeStatusTimer) {
                refreshNativeStatus();
                return 0;
            }
            if (wParam != kCloseQuestionTimer)
                return DefWindowProcW(hwnd, message, wParam, lParam);
            kLog.error("the page did not answer the close request",
                       {{"bound_ms", std::to_string(Bridge::kCloseAnswerBoundMs)}});
            settleCloseQuestion(false);
            return 0;
        case WM_QUERYENDSESSION:
            // Logging off, restarting or shutting down would cut a flash
            // and leave the controller without firmware: Windows is asked to
            // wait, with the reason given when the update started.
            if (!updateRunning())
                return TRUE;
            kLog.error("the session is ending during a firmware update: asked Windows to wait");
            return FALSE;
        case WM_ENDSESSION:
            if (wParam)
                kLog.error(updateRunning() ? "the session ends during a firmware update"
                                           : "the session ends");
            return 0;
        case WM_SETFOCUS:
            if (controller_)
                controller_->MoveFocus(wv2::kMoveFocusProgrammatic);
            return 0;
        case WM_DESTROY: {
            {
                std::lock_guard lock(mutex_);
                closed_ = true;
                tasks_.clear();
            }
            // Cut the window loose first: closing the web view pumps
            // messages, and none of them may reach this shell any more.
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            hwnd_ = nullptr;
            dropWebView();
            PostQuitMessage(failure_.empty() ? 0 : 1);
            return 0;
        }
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

}  // namespace

std::shared_ptr<WindowShell> WindowShell::create(WindowOptions options) {
    auto shell = std::make_shared<Wv2Shell>(std::move(options));
    try {
        shell->start();
    } catch (const StartupError& e) {
        shell->tellUser(e.what());
        throw;
    }
    return shell;
}

}  // namespace tervane::window
