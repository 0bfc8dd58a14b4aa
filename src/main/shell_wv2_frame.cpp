// The Win32 frame of the Windows window: the window itself, its placement and
// DPI, closing (the page asked first, the user while an update runs), the
// session's end, the boxes that tell the user why the program ends, and the
// update's status shown without a page.
#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <windows.h>

#include <initializer_list>
#include <utility>

#include "log_file.h"
#include "one_window.h"
#include "shell_wv2.h"
#include "usb_flags.h"
#include "webview2_loader_win32.h"

namespace tervane::window::wv2shell {

// The window's DPI: Windows 10 1607 and later know it per window; before
// that, the system DPI applies to every window.
static UINT windowDpi(HWND hwnd) {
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

}  // namespace tervane::window::wv2shell

namespace tervane::window {

std::shared_ptr<WindowShell> WindowShell::create(WindowOptions options) {
    auto shell = std::make_shared<wv2shell::Wv2Shell>(std::move(options));
    try {
        shell->start();
    } catch (const StartupError& e) {
        shell->tellUser(e.what());
        throw;
    }
    return shell;
}

}  // namespace tervane::window
