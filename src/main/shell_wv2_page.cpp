// The page glue of the Windows window: the page's messages to the bridge,
// events and scripts to the page, and the queue that runs both (and the
// page's shell requests) from the window's message loop.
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

bool isPageAddress(const wchar_t* address) {
    return address && std::wstring_view(address).starts_with(kPageRoot);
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

bool Wv2Shell::emit(std::string_view event, const nlohmann::json& payload) {
    std::optional<std::string> script = Bridge::eventScriptOrLog(event, payload);
    if (!script)
        return false;
    // As on Linux: after the window closed the process is ending, and an
    // event with no page to reach is dropped, not reported as a failure.
    queueScript(std::move(*script));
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

void Wv2Shell::pageReady() {
    // Runs from the message loop already (pageMessage): the page that came
    // back ends this round of recovery.
    recreations_ = 0;
    if (options_.pageReady)
        options_.pageReady(shared_from_this());
}

void Wv2Shell::startDrag() {
    postTask([this] { dragWindow(); });
}

void Wv2Shell::openExternal(const std::string& address) {
    postTask([this, address] { openWithSystem(address); });
}

}  // namespace tervane::window::wv2shell
