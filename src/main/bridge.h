// The native half of the page bridge (docs/bridge.md), shared by every window
// shell: reads the messages the page posts, hands backend commands to the
// command handler and shell requests to the window, and turns answers and
// events into the script that calls the page's `receive`.
//
// The window shells supply only their transport: how the page posts text, and
// how a script reaches the page on the UI thread.
#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command_handler.h"
#include "shell.h"

namespace tervane::window {

// The command handler's shape: (name, argument object or null, the window the
// call came from, the one answer).
using CommandFn = std::function<void(std::string_view name, const nlohmann::json& args,
                                     shell::ShellRef window, commands::Responder respond)>;

// Queues a script for the page. Safe from any thread; scripts run on the UI
// thread in the order they were queued.
using ScriptSink = std::function<void(std::string script)>;

// Addresses the page may hand to the system's default handler: mail,
// telephone and web addresses of at most 2 KiB, written only with the
// characters an address may hold (RFC 3986; anything else percent-encoded).
// Anything else (file:, javascript:, a bare scheme, a space or a quote) is
// refused.
bool isAllowedExternalAddress(std::string_view address);

// What a window does for the page's `shell:` requests. Called on the UI thread.
class WindowActions {
public:
    virtual ~WindowActions() = default;
    // `confirmed`: the page asked the user about the running update, and the
    // answer was to close.
    virtual void closeWindow(bool confirmed) = 0;
    // The page's bridge is up: the first load, a reload, a new web view.
    virtual void pageReady() = 0;
    virtual void startDrag() = 0;
    // Only called with addresses isAllowedExternalAddress() accepted.
    virtual void openExternal(const std::string& address) = 0;
};

class Bridge {
public:
    // `stateFile` empty: the page does not report its state.
    Bridge(CommandFn commands, WindowActions& window, ScriptSink toPage, std::string stateFile);

    // The script the window injects at document start. `postExpression` is the
    // platform's transport, called with the message text in a variable `text`.
    std::string documentStartScript(std::string_view postExpression) const;

    // One message the page posted; called on the UI thread. `self` is the
    // window handle that commands receive. A command belongs to the page whose
    // `shell:ready` came last (the page posts it before any command); its
    // answer is dropped once another page has said it is ready.
    void receive(std::string_view text, const shell::ShellRef& self);

    // The script that delivers one event. Throws nlohmann::json::exception
    // only when the payload cannot be written as JSON.
    static std::string eventScript(std::string_view name, const nlohmann::json& payload);
    // eventScript for a shell's emit: nothing, and a line in the log, when
    // the payload cannot be written.
    static std::optional<std::string> eventScriptOrLog(std::string_view name,
                                                       const nlohmann::json& payload);
    static std::string answerScript(long long id, const commands::Answer& answer);

    // A close the system asked for (Alt+F4, the taskbar): the window runs
    // closeQuestionScript() and closes unless its value says the page is
    // asking the user first (an update is running). A page that gives no
    // value within kCloseAnswerBoundMs (hung, or not loaded yet and busy) does
    // not keep the window open. The value as text: GTK hands the string
    // itself, WebView2 its JSON form; both are accepted.
    static std::string closeQuestionScript();
    static bool pageKeepsWindowOpen(std::string_view scriptValue);
    static constexpr int kCloseAnswerBoundMs = 2000;

    struct PageGeneration;

private:
    void shellRequest(std::string_view cmd, const nlohmann::json& args);

    CommandFn commands_;
    WindowActions& window_;
    ScriptSink toPage_;
    std::shared_ptr<PageGeneration> pages_;
    std::string stateFile_;
    std::ofstream stateOut_;
};

// The file the page reports its state to (one JSON line per state), or empty.
// A test hook: builds with TERVANE_PAGE_STATE_HOOK read it from the
// environment variable TERVANE_PAGE_STATE_FILE (page_state_hook.cpp); every
// other build, the shipped ones included, has no such variable and returns
// empty (page_state_none.cpp).
std::string pageStateFileFromEnvironment();

}  // namespace tervane::window
