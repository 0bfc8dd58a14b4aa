// The web view host of the Windows window: the runtime's environment, the
// controller and its settings and handlers, the page's files served from
// memory, and recovery when the runtime's processes end.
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

static std::wstring userDataFolder() {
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

}  // namespace tervane::window::wv2shell
