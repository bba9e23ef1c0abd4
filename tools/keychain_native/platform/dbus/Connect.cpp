/*
 * Connects to a message bus with a time limit and picks a usable session bus address from the
 * environment. ConnectToBus makes GLib's asynchronous connect look synchronous by running a main
 * context of its own until OnConnected reports. The timeout does not end that wait itself: it
 * cancels the attempt, which then completes with an error.
 */
#include "Connect.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace halvo::keychain::dbus {

namespace {

struct PendingConnection {
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
    bool done = false;
};

void OnConnected(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingConnection*>(data);
    pending->connection = g_dbus_connection_new_for_address_finish(result, &pending->error);
    pending->done = true;
}

// An address may list several alternatives split by semicolons, and one autolaunch entry is enough
// to refuse them all: "unix:path=/a;autolaunch:" is true on its second entry. The last entry has
// no semicolon after it, hence the min.
bool LaunchesABus(const std::string& address) {
    std::string_view rest = address;
    while (!rest.empty()) {
        std::string_view entry = rest.substr(0, rest.find(';'));
        if (entry.substr(0, entry.find(':')) == "autolaunch") return true;
        rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    }
    return false;
}

gboolean OnReachTimeout(gpointer cancellable) {
    g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
    return G_SOURCE_REMOVE;
}

} // namespace

GDBusConnection* ConnectToBus(const std::string& address, int timeoutMs) {
    GMainContext* context = g_main_context_new();
    // GLib delivers the result to the context that is the thread's default when the connect
    // starts, so this push must come first.
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    PendingConnection pending;
    g_dbus_connection_new_for_address(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, OnConnected, &pending);
    GSource* timeout = g_timeout_source_new(static_cast<guint>(timeoutMs));
    g_source_set_callback(timeout, OnReachTimeout, cancellable, nullptr);
    g_source_attach(timeout, context);
    // Waits for the callback even after a cancel, because OnConnected writes to pending, which
    // lives on this stack frame.
    while (!pending.done)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (pending.error) g_error_free(pending.error);
    // Null after any error; otherwise the caller owns the reference.
    return pending.connection;
}

std::optional<std::string> SessionBusAddress() {
    const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string address = value;
    if (!g_utf8_validate(address.data(), static_cast<gssize>(address.size()), nullptr) ||
        LaunchesABus(address) || !g_dbus_is_supported_address(address.c_str(), nullptr))
        return std::nullopt;
    return address;
}

} // namespace halvo::keychain::dbus
