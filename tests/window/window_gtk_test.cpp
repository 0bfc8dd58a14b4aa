// The GTK window with a real WebKitGTK web view (run under Xvfb): a small test
// page, served from memory like the real one, drives the bridge and reports
// what it saw through a test command.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "command_handler.h"
#include "task_pool.h"
#include "window_shell.h"

namespace tervane::window {
namespace {

using nlohmann::json;

constexpr int kTicks = 300;

// A page of its own: answers are matched by id, events are collected, and at
// the end everything seen goes back in one "test_report" command, after which
// the page closes the window. It also tries an image and a fetch from another
// origin, which the served files' security policy must block.
const std::string kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="scripts/page.js"></script></head>
<body><img id="missing" src="imgs/missing.png"><img src="https://127.0.0.1:9/x.png"></body></html>)";

const std::string kScript = R"(
const shell = window.__TERVANE__;
const pending = new Map();
let nextId = 1;
const seen = { ticks: [], stray: [], missingImage: 'pending', blocked: [] };
document.addEventListener('securitypolicyviolation', (e) => { seen.blocked.push(e.blockedURI); });
function send(cmd, args) { shell.post(JSON.stringify({ id: nextId++, cmd, args })); }
function invoke(cmd, args) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    shell.post(JSON.stringify({ id, cmd, args }));
  });
}
shell.receive = (message) => {
  if (typeof message === 'string') message = JSON.parse(message);
  if ('event' in message) {
    if (message.event === 'test:tick') {
      seen.ticks.push(message.payload);
      if (seen.ticks.length === )" +
                            std::to_string(kTicks) + R"() finish();
    } else seen.stray.push(message);
    return;
  }
  const waiting = pending.get(message.id);
  if (!waiting) { seen.stray.push(message); return; }
  pending.delete(message.id);
  if (message.ok) waiting.resolve(message.value); else waiting.reject(message.error);
};
async function finish() {
  seen.unansweredBeforeReport = pending.size;
  seen.blocked = [...new Set(seen.blocked)].sort();  // WebKit may report one twice
  seen.size = [window.innerWidth, window.innerHeight];
  await invoke('test_report', seen);
  send('shell:close', {});
}
window.addEventListener('DOMContentLoaded', async () => {
  const image = document.getElementById('missing');
  image.onerror = () => { seen.missingImage = 'error'; };
  image.onload = () => { seen.missingImage = 'loaded'; };
  try { await invoke('guitar_foo', {}); seen.unknown = 'resolved'; } catch (e) { seen.unknown = e; }
  try { seen.rslog = await invoke('rslog', { content: 'x' }); } catch (e) { seen.rslog = 'rejected: ' + e; }
  try { await invoke('rslog', {}); seen.rslogMissing = 'resolved'; } catch (e) { seen.rslogMissing = e; }
  fetch('https://127.0.0.1:9/data').catch(() => {});
  await invoke('test_emit', {});
});
)";

struct Report {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    json seen;
    std::string title, name;
    bool decorated = true, resizable = true, visible = false;
    int width = 0, height = 0;
};

TEST(GtkWindow, PageTalksToTheBackendThroughTheBridge) {
    const std::map<std::string, std::string, std::less<>> files{{"index.html", kPage},
                                                                {"scripts/page.js", kScript}};
    commands::TaskPool pool;
    const commands::CommandHandler handler(commands::Actions{}, pool);
    Report report;
    std::thread emitter;

    WindowOptions options;
    options.files = [&files](std::string_view path) -> std::optional<Bytes> {
        const auto found = files.find(path);
        if (found == files.end())
            return std::nullopt;
        return Bytes(reinterpret_cast<const std::uint8_t*>(found->second.data()),
                     found->second.size());
    };
    options.commands = [&](std::string_view name, const json& args, shell::ShellRef window,
                           commands::Responder respond) {
        if (name == "test_emit") {
            respond(commands::Answer::success());
            // Events from a thread that is not the UI thread, as the update
            // library's threads send them.
            emitter = std::thread([window] {
                for (int i = 0; i < kTicks; ++i)
                    window->emit("test:tick", i);
            });
        } else if (name == "test_report") {
            // Commands run on the UI thread, so GTK may be asked directly.
            auto* gtkWindow = GTK_WINDOW(window->nativeWindowHandle());
            std::lock_guard lock(report.mutex);
            report.seen = args;
            report.title = gtk_window_get_title(gtkWindow);
            report.name = gtk_widget_get_name(GTK_WIDGET(gtkWindow));
            report.decorated = gtk_window_get_decorated(gtkWindow);
            report.resizable = gtk_window_get_resizable(gtkWindow);
            report.visible = gtk_widget_get_visible(GTK_WIDGET(gtkWindow));
            gtk_window_get_size(gtkWindow, &report.width, &report.height);
            report.done = true;
            report.changed.notify_all();
            respond(commands::Answer::success());
        } else {
            handler.handle(name, args, std::move(window), std::move(respond));
        }
    };

    std::shared_ptr<WindowShell> shell;
    try {
        shell = WindowShell::create(std::move(options));
    } catch (const StartupError& e) {
        FAIL() << "no window: " << e.what();
    }
    // The page closes the window when it is done; this bounds a page that never is.
    std::atomic<bool> stop{false};
    std::thread watchdog([&] {
        std::unique_lock lock(report.mutex);
        if (!report.changed.wait_for(lock, std::chrono::seconds(60), [&] { return report.done; }))
            shell->close();
    });
    shell->run();
    {
        std::lock_guard lock(report.mutex);
        if (!report.done) {
            report.done = true;  // releases the watchdog
            report.changed.notify_all();
        }
    }
    watchdog.join();
    if (emitter.joinable())
        emitter.join();

    const json& seen = report.seen;
    ASSERT_TRUE(seen.is_object()) << "the page never reported";
    EXPECT_EQ(seen["unknown"], "command guitar_foo not found");
    EXPECT_TRUE(seen["rslog"].is_null()) << seen["rslog"];
    EXPECT_EQ(seen["rslogMissing"], "command rslog missing required key content");
    EXPECT_EQ(seen["unansweredBeforeReport"], 0);
    EXPECT_EQ(seen["stray"], json::array()) << "answers to unknown ids or unexpected events";
    ASSERT_EQ(seen["ticks"].size(), static_cast<std::size_t>(kTicks));
    for (int i = 0; i < kTicks; ++i)
        ASSERT_EQ(seen["ticks"][i], i) << "events out of order";
    EXPECT_EQ(seen["missingImage"], "error");
    EXPECT_EQ(seen["blocked"],
              json::array({"https://127.0.0.1:9/data", "https://127.0.0.1:9/x.png"}))
        << "another origin reached";
    EXPECT_EQ(seen["size"], json::array({800, 405}));

    EXPECT_EQ(report.title, "tervane-updater");
    EXPECT_EQ(report.name, "main");
    EXPECT_FALSE(report.decorated);
    EXPECT_FALSE(report.resizable);
    EXPECT_TRUE(report.visible);
    EXPECT_EQ(report.width, 800);
    EXPECT_EQ(report.height, 405);
    // After the window closed, events are dropped without failing the caller.
    EXPECT_TRUE(shell->emit("test:late", 1));
}

// A close asked for by the system (what the window manager sends for Alt+F4
// or its close button) goes through the page's answer: "asked" keeps the
// window open, any other answer closes it at once, and a page that does not
// answer within the bound cannot keep it open.
struct CloseOutcome {
    bool stayedOpen = false;
    long long closedAfterMs = -1;  // from the close request to the end of run()
};

CloseOutcome closeFromTheSystem(const std::string& hook) {
    // The script is a file of its own: the security policy allows no inline
    // script.
    const std::string page = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="page.js"></script></head><body></body></html>)";
    const std::string script = R"(
const shell = window.__TERVANE__;
)" + hook + R"(
window.addEventListener('DOMContentLoaded', () => {
  shell.post(JSON.stringify({ id: 1, cmd: 'test_ready', args: {} }));
});
)";
    WindowOptions options;
    options.files = [&page, &script](std::string_view path) -> std::optional<Bytes> {
        const std::string* file = path == "index.html" ? &page
                                  : path == "page.js"  ? &script
                                                       : nullptr;
        if (!file)
            return std::nullopt;
        return Bytes(reinterpret_cast<const std::uint8_t*>(file->data()), file->size());
    };
    using Clock = std::chrono::steady_clock;
    Clock::time_point asked{};
    CloseOutcome outcome;
    // Still open well after the bound: the page's answer kept it open.
    struct Later {
        CloseOutcome* outcome;
        WindowShell* shell;
        guint source;
    } later{&outcome, nullptr, 0};
    options.commands = [&](std::string_view name, const json&, shell::ShellRef window,
                           commands::Responder respond) {
        respond(commands::Answer::success());
        if (name == "test_ready") {
            asked = Clock::now();
            gtk_window_close(GTK_WINDOW(window->nativeWindowHandle()));
        } else if (name == "test_asked" && later.source == 0) {
            later.source = g_timeout_add(
                Bridge::kCloseAnswerBoundMs + 1000,
                [](gpointer data) -> gboolean {
                    auto& l = *static_cast<Later*>(data);
                    l.outcome->stayedOpen = true;
                    l.source = 0;
                    l.shell->close();
                    return G_SOURCE_REMOVE;
                },
                &later);
        }
    };
    std::shared_ptr<WindowShell> shell;
    try {
        shell = WindowShell::create(std::move(options));
    } catch (const StartupError& e) {
        ADD_FAILURE() << "no window: " << e.what();
        return outcome;
    }
    later.shell = shell.get();
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!ended.wait_for(lock, std::chrono::seconds(60), [&] { return done; }))
            shell->close();
    });
    shell->run();
    const auto end = Clock::now();
    if (later.source != 0)
        g_source_remove(later.source);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
    if (asked != Clock::time_point{})
        outcome.closedAfterMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - asked).count();
    return outcome;
}

TEST(GtkWindow, ACloseFromTheSystemAsksThePageFirst) {
    const int bound = Bridge::kCloseAnswerBoundMs;

    const CloseOutcome asking = closeFromTheSystem(R"(shell.closeRequested = () => {
  shell.post(JSON.stringify({ id: 2, cmd: 'test_asked', args: {} }));
  return 'asked';
};)");
    EXPECT_TRUE(asking.stayedOpen);

    // [page's hook, what it is]: each closes, on the answer, well before the bound.
    const std::pair<const char*, const char*> closing[] = {
        {"shell.closeRequested = () => 'close';", "answers close"},
        {"", "installs no hook (not loaded, or another page)"},
        {"shell.closeRequested = () => { throw new Error('broken'); };", "throws"},
    };
    for (const auto& [hook, what] : closing) {
        const CloseOutcome closed = closeFromTheSystem(hook);
        EXPECT_FALSE(closed.stayedOpen) << what;
        EXPECT_GE(closed.closedAfterMs, 0) << what << ": the page never became ready";
        EXPECT_LT(closed.closedAfterMs, bound) << what << ": closed by the bound, not the answer";
    }

    // A page busy for longer than the bound: the window closes at the bound.
    const CloseOutcome hung = closeFromTheSystem(R"(shell.closeRequested = () => {
  const start = Date.now();
  while (Date.now() - start < 8000) {}
  return 'asked';
};)");
    EXPECT_FALSE(hung.stayedOpen);
    EXPECT_GE(hung.closedAfterMs, bound);
    EXPECT_LT(hung.closedAfterMs, 8000);
}

}  // namespace
}  // namespace tervane::window
