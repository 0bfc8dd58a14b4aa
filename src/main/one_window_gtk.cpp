// GApplication's single instance on the session bus brings a window already
// open forward (its "activate" reaches the first process); the device lock
// stands behind it for whatever the bus cannot see (tervane-flash, another
// session, no session bus).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "device_lock.h"
#include "logger.h"
#include "one_window.h"
#include "simulation.h"
#include "window_shell.h"

namespace tervane::window {
namespace {

const logging::Logger kLog("ui::shell");

constexpr char kApplicationId[] = "org.tervane.Updater";

void presentWindows(GApplication*, gpointer) {
    kLog.info("A second window was started: this one comes forward instead");
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(w->data)))
            gtk_window_present(GTK_WINDOW(w->data));
    }
    g_list_free(windows);
}

// The first window, if one is open on this session bus, is asked to come
// forward: true then, and this process has nothing more to do.
bool handedToFirstWindow() {
#if GLIB_CHECK_VERSION(2, 74, 0)
    constexpr auto kFlags = G_APPLICATION_DEFAULT_FLAGS;
#else
    constexpr auto kFlags = G_APPLICATION_FLAGS_NONE;
#endif
    // Kept for the life of the process: its bus name is what a second copy
    // finds.
    GApplication* application = g_application_new(kApplicationId, kFlags);
    GError* error = nullptr;
    if (!g_application_register(application, nullptr, &error)) {
        kLog.debug(std::string("No single window through the session bus: ") +
                   (error != nullptr ? error->message : "unknown error"));
        if (error != nullptr)
            g_error_free(error);
        return false;
    }
    if (!g_application_get_is_remote(application)) {
        g_signal_connect(application, "activate", G_CALLBACK(presentWindows), nullptr);
        return false;
    }
    g_application_activate(application);
    if (GDBusConnection* bus = g_application_get_dbus_connection(application))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return true;
}

}  // namespace

void becomeTheOnlyWindow() {
    firmware::applySimulationFromEnvironment();
    if (!device_lock::wanted(firmware::simulatedDevices()))
        return;
    if (handedToFirstWindow()) {
        kLog.info("A window is already open: brought it forward");
        std::fflush(stdout);
        std::_Exit(0);
    }
    device_lock::DeviceLock* const lock = &holdTheDevices();
    if (lock->held())
        return;
    const std::string message = device_lock::anotherUpdaterMessage(lock->holder());
    std::fprintf(stderr, "tervane-updater: %s\n", message.c_str());
    std::fflush(stderr);
    // The dialog is shown only by the thread that owns the main loop.
    if (gtk_init_check(nullptr, nullptr) && g_main_context_acquire(g_main_context_default()))
        showFatalMessage(message);
    std::_Exit(kExitLocked);
}

}  // namespace tervane::window
