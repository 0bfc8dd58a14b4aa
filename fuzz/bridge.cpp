// The messages the page posts to the native side: through the bridge and the
// real command handler (with service operations that do nothing), shell
// requests included. Every backend command gets exactly one answer, every
// answer is a script that calls the page with plain ASCII JSON, and nothing
// else gets an answer.
//
// Input: the message text.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge.h"
#include "command_handler.h"
#include "headless_shell.h"
#include "input.h"
#include "logger.h"
#include "task_pool.h"

namespace {

using namespace tervane;

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz: %s: %.*s\n", what, int(detail.size()), detail.data());
    std::abort();
}

class Window : public window::WindowActions {
public:
    void closeWindow(bool) override {}
    void pageReady() override {}
    void startDrag() override {}
    void openExternal(const std::string& address) override {
        if (!window::isAllowedExternalAddress(address))
            fail("the page opened an address that is not allowed", address);
    }
};

const bool g_logInstalled = [] {
    // Every record formatted, none printed.
    std::vector<std::string> notes;
    logging::install({false, logging::Filter::parse("trace", notes)}, [](std::string_view) {});
    return true;
}();

// The id of the answer a backend command must get; nothing for a message
// that gets none.
std::optional<long long> expectedAnswerId(std::string_view text) {
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return std::nullopt;
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string() || cmd->get<std::string>().starts_with("shell:"))
        return std::nullopt;
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer())
        return std::nullopt;
    return id->get<long long>();
}

void checkScript(const std::string& script, long long id) {
    for (unsigned char c : script) {
        if (c >= 0x80 || c < 0x20)
            fail("a script for the page is not plain ASCII", script);
    }
    static constexpr std::string_view kCall = "window.__TERVANE__.receive(";
    // The first call is the script's own: the answer's text may quote the
    // page's message, call and all.
    const std::size_t at = script.find(kCall);
    if (at == std::string::npos || !script.ends_with(");"))
        fail("a script for the page does not call receive", script);
    const std::string argument =
        script.substr(at + kCall.size(), script.size() - at - kCall.size() - 2);
    const nlohmann::json answer = nlohmann::json::parse(argument, nullptr, false);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("ok"))
        fail("an answer is not a JSON object", script);
    if (!answer["id"].is_number_integer() || answer["id"].get<long long>() != id)
        fail("an answer carries another id", script);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    std::mutex mutex;
    std::vector<std::string> scripts;
    Window window;
    {
        // The handler outlives the pool, whose tasks use it; the pool is
        // destroyed before the answers are counted, and runs every task it
        // was given before it joins.
        std::optional<commands::CommandHandler> handler;
        commands::TaskPool pool;
        handler.emplace(
            commands::Actions{[](const shell::ShellRef&) {}, [](const shell::ShellRef&) {},
                              commands::UpgradeRun{[](shell::ShellRef, std::string_view) {}}, [] {}},
            pool);
        window::Bridge bridge(
            [&](std::string_view name, const nlohmann::json& args, shell::ShellRef self,
                commands::Responder respond) {
                handler->handle(name, args, std::move(self), std::move(respond));
            },
            window,
            [&](std::string script) {
                std::lock_guard lock(mutex);
                scripts.push_back(std::move(script));
            },
            "/dev/null");
        bridge.receive(text, std::make_shared<shell::HeadlessShell>());
    }
    const std::optional<long long> id = expectedAnswerId(text);
    if (!id && !scripts.empty())
        fail("a message that is not a command was answered", text);
    if (id && scripts.size() != 1)
        fail("a command did not get exactly one answer", text);
    for (const std::string& script : scripts)
        checkScript(script, *id);
    return 0;
}
