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
//
// The shell is split by reason to change: the Win32 frame (placement, DPI,
// close and shutdown, the boxes: shell_wv2_frame.cpp), the web view host
// (environment, controller, settings, recovery: shell_wv2_host.cpp) and the
// page glue (the bridge's messages and scripts, the window thread's task
// queue: shell_wv2_page.cpp). This header is theirs alone.
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "logger.h"
#include "webview2_api_win32.h"
#include "webview2_com_win32.h"
#include "window_shell.h"

namespace tervane::window::wv2shell {

using wv2::Callback;
using wv2::hresultText;
using wv2::narrow;
using wv2::release;
using wv2::widen;

inline const logging::Logger kLog("ui::shell");

inline constexpr UINT kRunTasks = WM_APP + 1;
inline constexpr UINT_PTR kCloseQuestionTimer = 1;
inline constexpr UINT_PTR kNativeStatusTimer = 2;
inline constexpr UINT kNativeStatusEveryMs = 250;
inline constexpr std::wstring_view kPageRoot = L"https://tervane.localhost/";
// Resource id of the program icon (tervane-updater.rc).
inline constexpr int kIconResource = 1;
inline constexpr UINT kBaseDpi = 96;
// Browser processes that end are replaced this many times in one run of the
// program; one more ends it.
inline constexpr int kMaxRecreations = 3;
inline constexpr wchar_t kRuntimeInstaller[] = L"https://go.microsoft.com/fwlink/p/?LinkId=2124703";
inline constexpr wchar_t kUpdateBlocksShutdown[] =
    L"Updating controller firmware: do not turn off the computer";
inline constexpr std::string_view kUpdating = "UPDATING";
// On every response: the page's files come from its own origin only.
inline const std::wstring kSecurityHeader =
    L"Content-Security-Policy: " + widen(kContentSecurityPolicy);

// Whether an address is one of our page's.
bool isPageAddress(const wchar_t* address);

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

}  // namespace tervane::window::wv2shell
