// logind's inhibitor lock on the system bus; in a sandbox where logind is out
// of reach or refuses, the desktop portal's Inhibit on the session bus.
//
// GIO rather than sd-bus: the window already carries GLib and GIO, so both
// front ends share one client, and GIO passes the descriptor logind returns
// (sd-bus would add libsystemd for tervane-flash alone).
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "logger.h"
#include "sleep_inhibitor.h"

namespace tervane::power {
namespace {

const logging::Logger kLog("ui::power");

// A bus that answers at all answers within this; a slow one must not hold
// back the update for long.
constexpr int kCallTimeoutMs = 3000;

constexpr char kLogindWhat[] =
    "sleep:shutdown:idle:handle-lid-switch:handle-suspend-key:handle-hibernate-key";
constexpr guint32 kPortalSuspend = 4;
constexpr guint32 kPortalIdle = 8;

struct Error {
    GError* error = nullptr;
    ~Error() {
        if (error != nullptr)
            g_error_free(error);
    }
    std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

std::string systemBusAddress() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address != nullptr && *address != '\0' ? address
                                                  : "unix:path=/var/run/dbus/system_bus_socket";
}

// The session bus, without GIO's last resort: where no bus runs it would
// start one of its own (dbus-launch) just to be told there is no portal.
std::string sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && *address != '\0')
        return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0')
        return {};
    const std::string socket = std::string(runtime) + "/bus";
    if (access(socket.c_str(), F_OK) != 0)
        return {};
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

// A connection of our own, closed when the inhibitor goes: the portal ties
// its inhibition to the caller's connection.
GDBusConnection* connect(const std::string& address, std::string& why) {
    if (address.empty()) {
        why = "no session bus";
        return nullptr;
    }
    Error error;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error.error);
    if (bus == nullptr)
        why = error.text();
    else
        g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

void disconnect(GDBusConnection* bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

// logind keeps the inhibitor while the returned descriptor is open; closing
// it, or the process ending, releases it.
int logindInhibit(std::string& why) {
    GDBusConnection* bus = connect(systemBusAddress(), why);
    if (bus == nullptr)
        return -1;
    Error error;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit", g_variant_new("(ssss)", kLogindWhat, kInhibitorWho, kInhibitorWhy, "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr,
        &error.error);
    int fd = -1;
    if (reply == nullptr) {
        why = error.text();
    } else {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &error.error) : -1;
        if (fd < 0)
            why = "no descriptor in the answer";
        g_variant_unref(reply);
    }
    if (fds != nullptr)
        g_object_unref(fds);
    disconnect(bus);
    return fd;
}

}  // namespace

struct SleepInhibitor::Held {
    int logindFd = -1;
    GDBusConnection* portalBus = nullptr;
    std::string portalRequest;

    ~Held() {
        if (logindFd >= 0)
            close(logindFd);
        if (portalBus != nullptr) {
            GVariant* reply = g_dbus_connection_call_sync(
                portalBus, "org.freedesktop.portal.Desktop", portalRequest.c_str(),
                "org.freedesktop.portal.Request", "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                kCallTimeoutMs, nullptr, nullptr);
            if (reply != nullptr)
                g_variant_unref(reply);
            disconnect(portalBus);
        }
    }

    // The portal's request object stands for the inhibition until it is
    // closed or the connection goes.
    bool portalInhibit(std::string& why) {
        GDBusConnection* bus = connect(sessionBusAddress(), why);
        if (bus == nullptr)
            return false;
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(kInhibitorWhy));
        Error error;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.Inhibit", "Inhibit",
            g_variant_new("(su@a{sv})", "", kPortalSuspend | kPortalIdle,
                          g_variant_builder_end(&options)),
            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error.error);
        if (reply == nullptr) {
            why = error.text();
            disconnect(bus);
            return false;
        }
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        portalRequest = handle;
        g_variant_unref(reply);
        portalBus = bus;
        return true;
    }
};

SleepInhibitor::SleepInhibitor() : held_(std::make_unique<Held>()) {
    std::string logindWhy;
    std::string portalWhy;
    held_->logindFd = logindInhibit(logindWhy);
    if (held_->logindFd >= 0)
        holder_ = "logind";
    else if (held_->portalInhibit(portalWhy))
        holder_ = "portal";
    if (holder_.empty()) {
        kLog.debug("Nothing holds off sleep during this update: logind: " + logindWhy +
                   "; portal: " + portalWhy);
    } else {
        kLog.debug("Sleep and shutdown held off for this update", {{"by", holder_}});
    }
}

SleepInhibitor::~SleepInhibitor() = default;

}  // namespace tervane::power
