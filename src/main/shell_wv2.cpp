// The window on Windows: a frameless Win32 window hosting WebView2 through our
// own interface declarations (webview2_api_win32.h) and loader.
//
// The page is served from memory to https://tervane.localhost/ through a
// web-resource-requested filter, so no server runs and nothing leaves the
// machine (.localhost names never resolve off the host). The bridge rides on
// WebView2's web messages. Everything that reaches the page from other
// threads is queued and handed to the window thread with PostMessageW.
#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "logger.h"
#include "webview2_api_win32.h"
#include "webview2_loader_win32.h"
#include "window_shell.h"

namespace tervane::window {
namespace {

const logging::Logger kLog("ui::shell");

constexpr wchar_t kWindowClass[] = L"TervaneUpdaterWindow";
constexpr UINT kRunScripts = WM_APP + 1;
constexpr UINT kCloseWindow = WM_APP + 2;
constexpr std::wstring_view kPageRoot = L"https://tervane.localhost/";
// Resource id of the program icon (tervane-updater.rc).
constexpr int kIconResource = 1;

std::wstring widen(std::string_view text) {
    if (text.empty())
        return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string narrow(std::wstring_view text) {
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

std::string hresultText(HRESULT result) {
    char text[16];
    wsprintfA(text, "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

// A COM object around a callable: the runtime's completion and event handlers.
template <class Interface, class... Args>
class Callback final : public Interface {
public:
    Callback(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = InterlockedDecrement(&refs_);
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

private:
    ~Callback() = default;
    const IID& iid_;
    std::function<HRESULT(Args...)> fn_;
    LONG refs_ = 1;
};

template <class T>
void release(T*& object) {
    if (object) {
        object->Release();
        object = nullptr;
    }
}

class Wv2Shell final : public WindowShell,
                       public WindowActions,
                       public std::enable_shared_from_this<Wv2Shell> {
public:
    explicit Wv2Shell(WindowOptions options) : options_(std::move(options)) {}

    void start();

    bool emit(std::string_view event, const nlohmann::json& payload) override;
    void* nativeWindowHandle() const override { return hwnd_; }
    void run() override;
    void close() override;

    void closeWindow() override;
    void startDrag() override;
    void openExternal(const std::string& address) override;

private:
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);

    void createWindow();
    HRESULT environmentReady(HRESULT result, wv2::Environment* environment);
    HRESULT controllerReady(HRESULT result, wv2::Controller* controller);
    HRESULT pageMessage(wv2::WebMessageReceivedEventArgs* args);
    HRESULT serveFile(wv2::WebResourceRequestedEventArgs* args);
    void fitToWindow();
    void fail(std::string why);

    void queueScript(std::string script);
    void runQueuedScripts();

    WindowOptions options_;
    std::unique_ptr<Bridge> bridge_;
    HWND hwnd_ = nullptr;
    wv2::Environment* environment_ = nullptr;
    wv2::Controller* controller_ = nullptr;
    wv2::WebView* webView_ = nullptr;
    std::string failure_;

    std::mutex mutex_;
    std::deque<std::string> scripts_;
    bool drainQueued_ = false;
    bool closed_ = false;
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
    return folder + L"com.tervane.ui";
}

void Wv2Shell::start() {
    // WebView2 wants a single-threaded apartment on the window's thread. A
    // second call on this thread (a second shell in tests) returns S_FALSE.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com))
        throw StartupError("COM cannot start (" + hresultText(com) + ")");

    bridge_ = std::make_unique<Bridge>(
        options_.commands, *this,
        [weak = weak_from_this()](std::string script) {
            if (auto shell = weak.lock())
                shell->queueScript(std::move(script));
        },
        options_.pageStateFile);

    // The runtime is looked for before any window appears: without one the
    // program ends at once with the reason on standard error.
    auto* handler = new Callback<wv2::EnvironmentCompletedHandler, HRESULT, wv2::Environment*>(
        wv2::kIidEnvironmentCompletedHandler,
        [weak = weak_from_this()](HRESULT result, wv2::Environment* environment) {
            auto shell = weak.lock();
            return shell ? shell->environmentReady(result, environment) : S_OK;
        });
    const std::string error = wv2::createEnvironment(userDataFolder(), handler);
    handler->Release();
    if (!error.empty())
        throw StartupError(error);
    createWindow();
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
    windowClass.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw StartupError("cannot register the window class (error " +
                           std::to_string(GetLastError()) + ")");

    // A popup has no frame, caption or sizing border: the page draws its own
    // title bar. The system menu and minimise box keep the taskbar button
    // working (minimise and close from the taskbar).
    const DWORD style = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    RECT frame{0, 0, options_.width, options_.height};
    AdjustWindowRectEx(&frame, style, FALSE, WS_EX_APPWINDOW);
    hwnd_ = CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, widen(options_.title).c_str(), style,
                            CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left,
                            frame.bottom - frame.top, nullptr, nullptr, instance, this);
    if (!hwnd_)
        throw StartupError("cannot create the window (error " + std::to_string(GetLastError()) +
                           ")");
    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
    SetForegroundWindow(hwnd_);
}

HRESULT Wv2Shell::environmentReady(HRESULT result, wv2::Environment* environment) {
    if (FAILED(result) || !environment) {
        fail("the WebView2 environment could not be created (" + hresultText(result) + ")");
        return S_OK;
    }
    environment_ = environment;
    environment_->AddRef();
    if (!hwnd_) {
        fail("the window is gone before the web view could be created");
        return S_OK;
    }
    auto* handler = new Callback<wv2::ControllerCompletedHandler, HRESULT, wv2::Controller*>(
        wv2::kIidControllerCompletedHandler,
        [weak = weak_from_this()](HRESULT result, wv2::Controller* controller) {
            auto shell = weak.lock();
            return shell ? shell->controllerReady(result, controller) : S_OK;
        });
    const HRESULT started = environment_->CreateCoreWebView2Controller(hwnd_, handler);
    handler->Release();
    if (FAILED(started))
        fail("the web view could not be created (" + hresultText(started) + ")");
    return S_OK;
}

HRESULT Wv2Shell::controllerReady(HRESULT result, wv2::Controller* controller) {
    if (FAILED(result) || !controller) {
        // E_ABORT: the window was closed while the web view was being made.
        if (result != E_ABORT)
            fail("the web view could not be created (" + hresultText(result) + ")");
        return S_OK;
    }
    controller_ = controller;
    controller_->AddRef();
    if (FAILED(controller_->get_CoreWebView2(&webView_)) || !webView_) {
        fail("the web view has no page");
        return S_OK;
    }

    wv2::EventToken token{};
    auto* messages = new Callback<wv2::WebMessageReceivedHandler, wv2::WebView*,
                                  wv2::WebMessageReceivedEventArgs*>(
        wv2::kIidWebMessageReceivedHandler,
        [weak = weak_from_this()](wv2::WebView*, wv2::WebMessageReceivedEventArgs* args) {
            auto shell = weak.lock();
            return shell ? shell->pageMessage(args) : S_OK;
        });
    webView_->add_WebMessageReceived(messages, &token);
    messages->Release();

    auto* files = new Callback<wv2::WebResourceRequestedHandler, wv2::WebView*,
                               wv2::WebResourceRequestedEventArgs*>(
        wv2::kIidWebResourceRequestedHandler,
        [weak = weak_from_this()](wv2::WebView*, wv2::WebResourceRequestedEventArgs* args) {
            auto shell = weak.lock();
            return shell ? shell->serveFile(args) : S_OK;
        });
    webView_->AddWebResourceRequestedFilter((std::wstring(kPageRoot) + L"*").c_str(),
                                            wv2::kWebResourceContextAll);
    webView_->add_WebResourceRequested(files, &token);
    files->Release();

    const std::string bootstrap =
        bridge_->documentStartScript("window.chrome.webview.postMessage(text)");
    webView_->AddScriptToExecuteOnDocumentCreated(widen(bootstrap).c_str(), nullptr);

    fitToWindow();
    controller_->put_IsVisible(TRUE);
    controller_->MoveFocus(wv2::kMoveFocusProgrammatic);
    const HRESULT navigated =
        webView_->Navigate((std::wstring(kPageRoot) + widen(options_.entry)).c_str());
    if (FAILED(navigated))
        fail("the page could not be opened (" + hresultText(navigated) + ")");
    return S_OK;
}

HRESULT Wv2Shell::pageMessage(wv2::WebMessageReceivedEventArgs* args) {
    LPWSTR text = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&text)) || !text) {
        kLog.error("page message is not text");
        return S_OK;
    }
    const std::string message = narrow(text);
    CoTaskMemFree(text);
    bridge_->receive(message, shared_from_this());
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

    const auto bytes = options_.files ? options_.files(file) : std::nullopt;
    wv2::WebResourceResponse* response = nullptr;
    if (bytes) {
        IStream* stream = SHCreateMemStream(bytes->data(), static_cast<UINT>(bytes->size()));
        const std::wstring headers = L"Content-Type: " + widen(mimeTypeFor(file));
        environment_->CreateWebResourceResponse(stream, 200, L"OK", headers.c_str(), &response);
        release(stream);
    } else {
        kLog.error("page file not found", {{"path", file}});
        environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", &response);
    }
    if (response) {
        args->put_Response(response);
        release(response);
    }
    return S_OK;
}

void Wv2Shell::fitToWindow() {
    if (!controller_ || !hwnd_)
        return;
    RECT client{};
    GetClientRect(hwnd_, &client);
    controller_->put_Bounds(client);
}

void Wv2Shell::fail(std::string why) {
    kLog.error(why);
    if (failure_.empty())
        failure_ = std::move(why);
    closeWindow();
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
    return true;
}

void Wv2Shell::queueScript(std::string script) {
    HWND target = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        scripts_.push_back(std::move(script));
        if (drainQueued_)
            return;
        drainQueued_ = true;
        target = hwnd_;
    }
    if (!target || !PostMessageW(target, kRunScripts, 0, 0)) {
        std::lock_guard lock(mutex_);
        drainQueued_ = false;
    }
}

void Wv2Shell::runQueuedScripts() {
    std::deque<std::string> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(scripts_);
        drainQueued_ = false;
    }
    // Before the page exists there is nobody to tell; the page asks for the
    // state it needs once it runs.
    if (!webView_)
        return;
    for (const std::string& script : batch)
        webView_->ExecuteScript(widen(script).c_str(), nullptr);
}

void Wv2Shell::run() {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (!failure_.empty())
        throw StartupError(failure_);
}

void Wv2Shell::close() {
    if (hwnd_)
        PostMessageW(hwnd_, kCloseWindow, 0, 0);
}

void Wv2Shell::closeWindow() {
    if (hwnd_)
        DestroyWindow(hwnd_);
    else
        PostQuitMessage(failure_.empty() ? 0 : 1);
}

void Wv2Shell::startDrag() {
    if (!hwnd_)
        return;
    // The web view's own window holds the mouse capture; handing the press to
    // the top-level window as a caption click lets Windows run the move.
    ReleaseCapture();
    SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

void Wv2Shell::openExternal(const std::string& address) {
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(hwnd_, L"open", widen(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32)
        kLog.error("cannot open external address",
                   {{"url", address}, {"error", std::to_string(result)}});
}

LRESULT CALLBACK Wv2Shell::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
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
    return shell->handle(message, wParam, lParam);
}

LRESULT Wv2Shell::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case kRunScripts:
            runQueuedScripts();
            return 0;
        case kCloseWindow:
            closeWindow();
            return 0;
        case WM_SIZE:
            fitToWindow();
            return 0;
        case WM_SETFOCUS:
            if (controller_)
                controller_->MoveFocus(wv2::kMoveFocusProgrammatic);
            return 0;
        case WM_DESTROY: {
            {
                std::lock_guard lock(mutex_);
                closed_ = true;
                scripts_.clear();
            }
            if (controller_)
                controller_->Close();
            release(webView_);
            release(controller_);
            release(environment_);
            SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
            hwnd_ = nullptr;
            PostQuitMessage(0);
            return 0;
        }
        default:
            return DefWindowProcW(hwnd_, message, wParam, lParam);
    }
}

}  // namespace

std::shared_ptr<WindowShell> WindowShell::create(WindowOptions options) {
    auto shell = std::make_shared<Wv2Shell>(std::move(options));
    shell->start();
    return shell;
}

}  // namespace tervane::window
