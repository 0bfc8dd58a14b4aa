// The window on Linux: GTK 3 with WebKitGTK 4.1.
//
// The page is served from memory under tervane://app/, the bridge is a script
// message handler named "tervane", and everything that reaches the page from
// other threads goes through one queue drained on the GTK main context, so
// answers and events arrive in the order they were sent.
//
// Nothing here may cut a firmware update: a page whose process dies is
// loaded again (a few times in a row, each after a longer pause), a window
// that cannot show the page any more shows the update's progress as plain
// text until it ends, and a close while an update runs is asked natively.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app_icon_gtk.h"
#include "logger.h"
#include "window_shell.h"

namespace tervane::window {
namespace {

const logging::Logger kLog("ui::shell");

constexpr const char* kScheme = "tervane";
constexpr std::string_view kPageRoot = "tervane://app/";

class GtkShell final : public WindowShell,
                       public WindowActions,
                       public std::enable_shared_from_this<GtkShell> {
public:
    explicit GtkShell(WindowOptions options) : options_(std::move(options)) {}

    void start();

    bool emit(std::string_view event, const nlohmann::json& payload) override;
    void* nativeWindowHandle() const override { return window_; }
    void run() override;
    void close() override;

    void closeWindow(bool confirmed) override;
    void pageReady() override;
    void startDrag() override;
    void openExternal(const std::string& address) override;

private:
    void queueScript(std::string script);
    void runQueuedScripts();
    void destroyWindow();
    bool updateRunning() const;
    // Closes, or asks the user first while an update runs.
    void closeUnlessUpdating();
    void askBeforeClosingDuringUpdate();
    static void closeQuestionAnswered(GtkDialog* dialog, gint response, gpointer self);
    static gboolean reloadPage(gpointer self);
    // The page cannot come back: the program ends, or, while an update runs,
    // the window shows its progress as text until it ends.
    void pageLost(std::string why);
    static gboolean refreshNativeStatus(gpointer self);
    // Runs `fn` on the GTK main context, as long as the shell still exists.
    void onMainContext(void (*fn)(GtkShell&));

    static void serveFile(WebKitURISchemeRequest* request, gpointer self);
    static void pageMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer self);
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
    static void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer self);
    static void windowDestroyed(GtkWidget*, gpointer self);
    // A close asked for by the system (the window manager's close, Alt+F4):
    // the page has its say first (see Bridge::closeQuestionScript).
    static gboolean closeAsked(GtkWidget*, GdkEvent*, gpointer self);
    static void closeAnswered(GObject* view, GAsyncResult* result, gpointer weakShell);
    static gboolean closeUnanswered(gpointer self);
    void settleCloseQuestion(bool keepOpen);

    WindowOptions options_;
    std::unique_ptr<Bridge> bridge_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::string failure_;      // set when the page cannot come back
    guint closeQuestion_ = 0;  // the bound of a close question the page has not answered
    GtkWidget* updateQuestion_ = nullptr;  // the native close question, while open
    int reloads_ = 0;                      // in a row, since the page last came up
    guint reloadSource_ = 0;               // a reload waiting for its pause to end
    GtkWidget* statusLabel_ = nullptr;     // in place of the page, once it is lost
    guint statusTimer_ = 0;

    static constexpr int kMaxReloads = 3;
    static constexpr guint kReloadPauseMs = 250;  // times the attempt number

    std::mutex mutex_;
    std::deque<std::string> scripts_;
    bool drainQueued_ = false;
    bool closed_ = false;
};

void GtkShell::onMainContext(void (*fn)(GtkShell&)) {
    struct Call {
        std::weak_ptr<GtkShell> shell;
        void (*fn)(GtkShell&);
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* call = static_cast<Call*>(data);
            if (auto shell = call->shell.lock())
                call->fn(*shell);
            return G_SOURCE_REMOVE;
        },
        new Call{weak_from_this(), fn}, [](gpointer data) { delete static_cast<Call*>(data); });
}

void GtkShell::start() {
    bridge_ = std::make_unique<Bridge>(
        options_.commands, *this,
        [weak = weak_from_this()](std::string script) {
            if (auto shell = weak.lock())
                shell->queueScript(std::move(script));
        },
        options_.pageStateFile);

    // Ephemeral: the program keeps nothing between runs, not even a cache.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, kScheme, &GtkShell::serveFile, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::tervane",
                     G_CALLBACK(&GtkShell::pageMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, "tervane");
    const std::string bootstrap =
        bridge_->documentStartScript("window.webkit.messageHandlers.tervane.postMessage(text)");
    WebKitUserScript* script =
        webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::decidePolicy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::webProcessTerminated),
                     this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window_, options_.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    // A window that cannot be resized takes its child's requested size, so
    // this is the inner size exactly.
    gtk_widget_set_size_request(GTK_WIDGET(view_), options_.width, options_.height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    if (GdkPixbuf* icon = appIcon()) {
        gtk_window_set_icon(GTK_WINDOW(window_), icon);
        g_object_unref(icon);
    }
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::windowDestroyed), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::closeAsked), this);

    webkit_web_view_load_uri(view_, (std::string(kPageRoot) + options_.entry).c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

bool GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
    std::optional<std::string> script = Bridge::eventScriptOrLog(event, payload);
    if (!script)
        return false;
    kLog.debug("event", {{"event", std::string(event)}, {"payload", payload.dump()}});
    // Once the window is closed the process is ending; an event then has no
    // page to reach, and dropping it is not a failure of the caller.
    queueScript(std::move(*script));
    return true;
}

void GtkShell::queueScript(std::string script) {
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        scripts_.push_back(std::move(script));
        if (drainQueued_)
            return;
        drainQueued_ = true;
    }
    onMainContext([](GtkShell& shell) { shell.runQueuedScripts(); });
}

void GtkShell::runQueuedScripts() {
    std::deque<std::string> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(scripts_);
        drainQueued_ = false;
    }
    if (!view_)
        return;
    // WebKit runs scripts in the order they are handed over.
    for (const std::string& script : batch)
        webkit_web_view_evaluate_javascript(view_, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
}

void GtkShell::run() {
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
    }
    gtk_main();
    if (!failure_.empty())
        throw StartupError(failure_);
}

void GtkShell::close() {
    onMainContext([](GtkShell& shell) { shell.destroyWindow(); });
}

void GtkShell::destroyWindow() {
    if (window_)
        gtk_widget_destroy(window_);
}

void GtkShell::closeWindow(bool confirmed) {
    if (confirmed)
        destroyWindow();
    else
        closeUnlessUpdating();
}

void GtkShell::pageReady() {
    reloads_ = 0;
    if (options_.pageReady)
        options_.pageReady(shared_from_this());
}

bool GtkShell::updateRunning() const {
    if (!options_.lastRun)
        return false;
    const auto run = options_.lastRun();
    return run && run->running;
}

void GtkShell::closeUnlessUpdating() {
    if (updateRunning())
        askBeforeClosingDuringUpdate();
    else
        destroyWindow();
}

void GtkShell::askBeforeClosingDuringUpdate() {
    if (!window_)
        return;
    // A minimised window is brought back first, so the question is seen
    // with what it is about.
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
    if (updateQuestion_) {
        gtk_window_present(GTK_WINDOW(updateQuestion_));
        return;
    }
    kLog.info("close request during a firmware update: asking the user");
    updateQuestion_ =
        gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                               GTK_BUTTONS_NONE, "%s", kCloseDuringUpdate);
    gtk_window_set_title(GTK_WINDOW(updateQuestion_), kProgramName);
    gtk_dialog_add_buttons(GTK_DIALOG(updateQuestion_), kKeepUpdating, GTK_RESPONSE_CANCEL,
                           kCloseAnyway, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(updateQuestion_), GTK_RESPONSE_CANCEL);
    g_signal_connect(updateQuestion_, "response", G_CALLBACK(&GtkShell::closeQuestionAnswered),
                     this);
    gtk_widget_show_all(updateQuestion_);
    gtk_window_present(GTK_WINDOW(updateQuestion_));
}

void GtkShell::closeQuestionAnswered(GtkDialog* dialog, gint response, gpointer self) {
    auto& shell = *static_cast<GtkShell*>(self);
    shell.updateQuestion_ = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (response == GTK_RESPONSE_ACCEPT) {
        kLog.error("closed by the user during a firmware update");
        shell.destroyWindow();
    } else {
        kLog.info("the user keeps the window open until the update ends");
    }
}

void GtkShell::startDrag() {
    if (!window_)
        return;
    // The page asks while the primary button is still down; the window
    // manager takes the move from the pointer's current position.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

void GtkShell::openExternal(const std::string& address) {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(window_), address.c_str(), GDK_CURRENT_TIME, &error)) {
        kLog.error("cannot open external address",
                   {{"url", address}, {"error", error ? error->message : "unknown"}});
        g_clear_error(&error);
    }
}

void GtkShell::serveFile(WebKitURISchemeRequest* request, gpointer self) {
    auto& shell = *static_cast<GtkShell*>(self);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    while (path.starts_with('/'))
        path.remove_prefix(1);
    if (path.empty())
        path = shell.options_.entry;
    const auto bytes = shell.options_.files ? shell.options_.files(path) : std::nullopt;
    if (!bytes) {
        kLog.error("page file not found", {{"path", std::string(path)}});
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %.*s",
                                    static_cast<int>(path.size()), path.data());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The bytes live for the whole process (compiled in), so no copy is made.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    webkit_uri_scheme_response_set_content_type(response, std::string(mimeTypeFor(path)).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(kContentSecurityPolicy).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void GtkShell::pageMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self) {
    auto& shell = *static_cast<GtkShell*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        kLog.error("page message is not text");
        return;
    }
    char* text = jsc_value_to_string(value);
    shell.bridge_->receive(text, shell.shared_from_this());
    g_free(text);
}

gboolean GtkShell::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer) {
    // The window only ever shows our page: a link, a dropped file or a script
    // that would navigate elsewhere, or open a new window, is refused.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && std::string_view(uri).starts_with(kPageRoot))
        return FALSE;
    kLog.error("navigation away from the page refused", {{"url", uri ? uri : ""}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void GtkShell::webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                    gpointer self) {
    auto& shell = *static_cast<GtkShell*>(self);
    const std::string why = reason == WEBKIT_WEB_PROCESS_CRASHED
                                ? "the web view's process crashed"
                                : "the web view's process ended (out of memory or terminated)";
    if (shell.reloads_ >= kMaxReloads) {
        shell.pageLost(why + "; the page was loaded again " + std::to_string(shell.reloads_) +
                       " times");
        return;
    }
    ++shell.reloads_;
    const guint pause = kReloadPauseMs * static_cast<guint>(shell.reloads_);
    kLog.error(why + "; loading the page again",
               {{"attempt", std::to_string(shell.reloads_)}, {"pause_ms", std::to_string(pause)}});
    if (shell.reloadSource_ == 0)
        shell.reloadSource_ = g_timeout_add(pause, &GtkShell::reloadPage, &shell);
}

gboolean GtkShell::reloadPage(gpointer self) {
    auto& shell = *static_cast<GtkShell*>(self);
    shell.reloadSource_ = 0;
    // The page starts again at its root; the bridge script comes with it.
    if (shell.view_)
        webkit_web_view_load_uri(shell.view_,
                                 (std::string(kPageRoot) + shell.options_.entry).c_str());
    return G_SOURCE_REMOVE;
}

void GtkShell::pageLost(std::string why) {
    kLog.error(why);
    failure_ = std::move(why);
    if (!updateRunning()) {
        showFatalMessage(failure_);
        destroyWindow();
        return;
    }
    // The update goes on without a page: its progress as plain text, then
    // its outcome, and only then does the program end.
    kLog.error("the window shows the update's progress until it ends");
    if (closeQuestion_ != 0) {
        g_source_remove(closeQuestion_);
        closeQuestion_ = 0;
    }
    // Called from the view's own signal: the view is let go of once that
    // has returned (freed inside its handler, the program crashed).
    g_object_ref(view_);
    gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_idle_add(
        [](gpointer view) -> gboolean {
            g_object_unref(view);
            return G_SOURCE_REMOVE;
        },
        view_);
    view_ = nullptr;
    statusLabel_ = gtk_label_new(nullptr);
    gtk_widget_set_name(statusLabel_, "native-status");
    gtk_widget_set_size_request(statusLabel_, options_.width, options_.height);
    gtk_label_set_justify(GTK_LABEL(statusLabel_), GTK_JUSTIFY_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), statusLabel_);
    gtk_widget_show(statusLabel_);
    refreshNativeStatus(this);
    statusTimer_ = g_timeout_add(250, &GtkShell::refreshNativeStatus, this);
}

gboolean GtkShell::refreshNativeStatus(gpointer self) {
    auto& shell = *static_cast<GtkShell*>(self);
    const auto run = shell.options_.lastRun ? shell.options_.lastRun() : std::nullopt;
    if (!run || !shell.statusLabel_)
        return G_SOURCE_CONTINUE;
    const std::string text = nativeStatusText(*run);
    gtk_label_set_text(GTK_LABEL(shell.statusLabel_), text.c_str());
    if (run->running)
        return G_SOURCE_CONTINUE;
    shell.statusTimer_ = 0;
    kLog.info("firmware update ended without a page", {{"outcome", text}});
    if (shell.updateQuestion_) {
        gtk_widget_destroy(shell.updateQuestion_);
        shell.updateQuestion_ = nullptr;
    }
    showFatalMessage(text + "\n\n" + shell.failure_ + ".");
    shell.destroyWindow();
    return G_SOURCE_REMOVE;
}

gboolean GtkShell::closeAsked(GtkWidget*, GdkEvent*, gpointer self) {
    auto& shell = *static_cast<GtkShell*>(self);
    if (!shell.view_ || shell.updateQuestion_) {
        shell.closeUnlessUpdating();
        return TRUE;
    }
    // Asked already: the page's answer, or the bound, settles both.
    if (shell.closeQuestion_ != 0)
        return TRUE;
    shell.closeQuestion_ =
        g_timeout_add(Bridge::kCloseAnswerBoundMs, &GtkShell::closeUnanswered, &shell);
    const std::string script = Bridge::closeQuestionScript();
    webkit_web_view_evaluate_javascript(
        shell.view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        &GtkShell::closeAnswered, new std::weak_ptr<GtkShell>(shell.weak_from_this()));
    return TRUE;
}

void GtkShell::closeAnswered(GObject* view, GAsyncResult* result, gpointer weakShell) {
    const std::unique_ptr<std::weak_ptr<GtkShell>> weak(
        static_cast<std::weak_ptr<GtkShell>*>(weakShell));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    std::string text;
    if (value && jsc_value_is_string(value)) {
        char* chars = jsc_value_to_string(value);
        text = chars;
        g_free(chars);
    }
    if (error) {
        kLog.debug("the page could not answer the close request", {{"error", error->message}});
        g_error_free(error);
    }
    if (value)
        g_object_unref(value);
    const auto shell = weak->lock();
    if (!shell || shell->closeQuestion_ == 0)
        return;  // closed meanwhile, or the bound ran out first
    shell->settleCloseQuestion(Bridge::pageKeepsWindowOpen(text));
}

gboolean GtkShell::closeUnanswered(gpointer self) {
    auto& shell = *static_cast<GtkShell*>(self);
    kLog.error("the page did not answer the close request",
               {{"bound_ms", std::to_string(Bridge::kCloseAnswerBoundMs)}});
    shell.closeQuestion_ = 0;  // this source ends with the return below
    shell.closeUnlessUpdating();
    return G_SOURCE_REMOVE;
}

void GtkShell::settleCloseQuestion(bool keepOpen) {
    g_source_remove(closeQuestion_);
    closeQuestion_ = 0;
    if (keepOpen)
        kLog.info("close request: the page asks the user first");
    else
        closeUnlessUpdating();
}

void GtkShell::windowDestroyed(GtkWidget*, gpointer self) {
    auto& shell = *static_cast<GtkShell*>(self);
    for (guint* source : {&shell.closeQuestion_, &shell.reloadSource_, &shell.statusTimer_}) {
        if (*source != 0)
            g_source_remove(*source);
        *source = 0;
    }
    {
        std::lock_guard lock(shell.mutex_);
        shell.closed_ = true;
        shell.scripts_.clear();
    }
    shell.window_ = nullptr;
    shell.view_ = nullptr;
    gtk_main_quit();
}

}  // namespace

std::shared_ptr<WindowShell> WindowShell::create(WindowOptions options) {
    // No arguments are handed to GTK: the program takes none.
    if (!gtk_init_check(nullptr, nullptr))
        throw StartupError("GTK cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)");
    auto shell = std::make_shared<GtkShell>(std::move(options));
    shell->start();
    return shell;
}

}  // namespace tervane::window
