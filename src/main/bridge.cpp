#include "bridge.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "logger.h"

namespace tervane::window {
namespace {

const logging::Logger kLog("ui::shell");

constexpr std::string_view kShellPrefix = "shell:";

// Written so that no payload can break out of the call: ASCII only, and bytes
// that are not UTF-8 replaced rather than thrown on.
std::string jsonText(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string receiveCall(const nlohmann::json& message) {
    return "window.__TERVANE__&&window.__TERVANE__.receive&&window.__TERVANE__.receive(" +
           jsonText(message) + ");";
}

}  // namespace

// Which page the commands come from: bumped each time a page's bridge is up
// (the first load, a reload, a new web view). Each document numbers its
// commands from 1, so an answer to an earlier page's command would settle
// whatever command of the new page has the same id.
struct Bridge::PageGeneration {
    std::mutex mutex;
    std::uint64_t current = 0;
};

namespace {

// Holds one invocation's answer. The page waits for exactly one answer per
// command, so a second one is dropped, and an invocation whose handler lost
// its responder without calling it (a task that threw) still gets a failure
// instead of leaving the page waiting for ever. An answer to a page that has
// since been replaced is dropped: the page that asked is gone.
class AnswerOnce {
public:
    AnswerOnce(ScriptSink toPage, std::shared_ptr<Bridge::PageGeneration> pages, long long id,
               std::string cmd)
        : toPage_(std::move(toPage)), pages_(std::move(pages)), id_(id), cmd_(std::move(cmd)) {
        std::lock_guard lock(pages_->mutex);
        generation_ = pages_->current;
    }
    ~AnswerOnce() {
        if (!answered_.exchange(true)) {
            kLog.error("command ended without an answer", {{"command", cmd_}});
            deliver(commands::Answer::failure("command " + cmd_ + " ended without an answer"));
        }
    }
    AnswerOnce(const AnswerOnce&) = delete;
    AnswerOnce& operator=(const AnswerOnce&) = delete;

    void answer(const commands::Answer& answer) {
        if (answered_.exchange(true)) {
            kLog.error("second answer to one command dropped", {{"command", cmd_}});
            return;
        }
        deliver(answer);
    }

private:
    // Checked and queued under the generation's lock, so a new page cannot
    // become ready in between.
    void deliver(const commands::Answer& answer) {
        std::lock_guard lock(pages_->mutex);
        if (pages_->current != generation_) {
            kLog.debug("answer for an earlier page dropped",
                       {{"command", cmd_},
                        {"page", std::to_string(generation_)},
                        {"current page", std::to_string(pages_->current)}});
            return;
        }
        toPage_(Bridge::answerScript(id_, answer));
    }

    ScriptSink toPage_;
    std::shared_ptr<Bridge::PageGeneration> pages_;
    long long id_;
    std::string cmd_;
    std::uint64_t generation_ = 0;
    std::atomic<bool> answered_{false};
};

}  // namespace

// The address must match ^(mailto:|tel:|https?://)\w+.+ (ECMAScript, ASCII
// word characters). Checked by hand: std::regex recurses once per character
// for the ".+", and a long enough address from the page overflowed the stack.
// The match needs a word character right after the scheme and one more
// character after it. On top of the pattern: the system hands the address to
// the default handler's command line inside quotes, so only the characters
// an address may hold (RFC 3986) pass, with a percent sign only as the start
// of an escape, and at most kMaxExternalAddress of them.
bool isAllowedExternalAddress(std::string_view address) {
    static constexpr std::string_view kSchemes[] = {"mailto:", "tel:", "http://", "https://"};
    static constexpr std::string_view kAddressPunctuation = "-._~:/?#[]@!$&'()*+,;=";
    constexpr std::size_t kMaxExternalAddress = 2048;
    const auto word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    };
    const auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (address.size() > kMaxExternalAddress)
        return false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        const char c = address[i];
        if (c == '%') {
            if (i + 2 >= address.size() || !hex(address[i + 1]) || !hex(address[i + 2]))
                return false;
        } else if (!word(c) && kAddressPunctuation.find(c) == std::string_view::npos) {
            return false;
        }
    }
    for (const std::string_view scheme : kSchemes) {
        if (address.starts_with(scheme) && address.size() >= scheme.size() + 2 &&
            word(address[scheme.size()]))
            return true;
    }
    return false;
}

Bridge::Bridge(CommandFn commands, WindowActions& window, ScriptSink toPage, std::string stateFile)
    : commands_(std::move(commands)),
      window_(window),
      toPage_(std::move(toPage)),
      pages_(std::make_shared<PageGeneration>()),
      stateFile_(std::move(stateFile)) {
    if (!stateFile_.empty()) {
        stateOut_.open(stateFile_, std::ios::out | std::ios::trunc);
        if (!stateOut_)
            kLog.error("cannot write the page state file", {{"path", stateFile_}});
    }
}

std::string Bridge::documentStartScript(std::string_view postExpression) const {
    std::string script =
        "(function(){if(window.__TERVANE__)return;"
        "window.__TERVANE__={post:function(text){";
    script += postExpression;
    script += ";}";
    if (!stateFile_.empty())
        script += ",reportState:true";
    script += "};})();";
    return script;
}

std::string Bridge::eventScript(std::string_view name, const nlohmann::json& payload) {
    return receiveCall({{"event", name}, {"payload", payload}});
}

std::optional<std::string> Bridge::eventScriptOrLog(std::string_view name,
                                                    const nlohmann::json& payload) {
    try {
        return eventScript(name, payload);
    } catch (const nlohmann::json::exception& e) {
        kLog.error("event cannot be written", {{"event", std::string(name)}, {"error", e.what()}});
        return std::nullopt;
    }
}

std::string Bridge::closeQuestionScript() {
    return "(function(){var t=window.__TERVANE__;"
           "return t&&typeof t.closeRequested==='function'?String(t.closeRequested()):'close';})()";
}

bool Bridge::pageKeepsWindowOpen(std::string_view scriptValue) {
    return scriptValue == "asked" || scriptValue == "\"asked\"";
}

std::string Bridge::answerScript(long long id, const commands::Answer& answer) {
    if (answer.ok)
        return receiveCall({{"id", id}, {"ok", true}, {"value", answer.value}});
    return receiveCall({{"id", id}, {"ok", false}, {"error", answer.value}});
}

void Bridge::receive(std::string_view text, const shell::ShellRef& self) {
    nlohmann::json message;
    try {
        message = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        kLog.error("page message is not JSON", {{"error", e.what()}});
        return;
    }
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        kLog.error("page message without a command", {{"message", jsonText(message)}});
        return;
    }
    const std::string cmd = message["cmd"].get<std::string>();
    const nlohmann::json args =
        message.contains("args") && message["args"].is_object() ? message["args"] : nullptr;

    if (std::string_view(cmd).starts_with(kShellPrefix)) {
        shellRequest(std::string_view(cmd).substr(kShellPrefix.size()), args);
        return;
    }
    if (!message.contains("id") || !message["id"].is_number_integer()) {
        kLog.error("page command without an id", {{"command", cmd}});
        return;
    }
    kLog.debug("page command", {{"command", cmd}});
    auto once = std::make_shared<AnswerOnce>(toPage_, pages_, message["id"].get<long long>(), cmd);
    commands::Responder respond = [once](commands::Answer answer) { once->answer(answer); };
    try {
        commands_(cmd, args, self, std::move(respond));
    } catch (const std::exception& e) {
        once->answer(commands::Answer::failure(e.what()));
    }
}

void Bridge::shellRequest(std::string_view cmd, const nlohmann::json& args) {
    if (cmd == "close") {
        const bool confirmed = args.is_object() && args.contains("confirmed") &&
                               args["confirmed"].is_boolean() && args["confirmed"].get<bool>();
        window_.closeWindow(confirmed);
    } else if (cmd == "ready") {
        {
            std::lock_guard lock(pages_->mutex);
            ++pages_->current;
        }
        window_.pageReady();
    } else if (cmd == "drag") {
        window_.startDrag();
    } else if (cmd == "open_external") {
        const nlohmann::json url = args.is_object() ? args.value("url", nlohmann::json()) : nullptr;
        if (url.is_string() && isAllowedExternalAddress(url.get<std::string>()))
            window_.openExternal(url.get<std::string>());
        else
            kLog.error("external address refused", {{"url", jsonText(url)}});
    } else if (cmd == "state") {
        if (stateOut_.is_open()) {
            stateOut_ << jsonText(args) << '\n';
            stateOut_.flush();
        }
    } else {
        kLog.debug("unknown shell request ignored", {{"request", std::string(cmd)}});
    }
}

}  // namespace tervane::window
