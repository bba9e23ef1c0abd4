/*
 * Opens private GDBus connections to the system or session bus, either within a deadline or for as
 * long as the bus takes. With a deadline, Connect starts an asynchronous handshake and runs a
 * PrivateContext until OnConnected has filled in the PendingConnection. Both ways end in Owned,
 * which turns off exit on close before a caller gets the connection.
 */
#include "Connection.h"

#include "PrivateContext.h"

#include <algorithm>
#include <cstdlib>
#include <gio/gio.h>
#include <string_view>
#include <utility>

namespace halvo::dbus {

Connection::Connection(Connection&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this == &other) return *this;
    // The old connection moves into gone and is closed on return, once the new one is in place.
    // Without the test above, assigning an object to itself would close its connection.
    Connection gone(std::move(*this));
    connection_ = std::exchange(other.connection_, nullptr);
    return *this;
}

Connection::~Connection() {
    if (connection_ == nullptr) return;
    // Closing waits for the result but ignores an error, as the reference is dropped either way.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

GDBusConnection* Connection::release() {
    return std::exchange(connection_, nullptr);
}

namespace {

constexpr auto kFlags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

Connection Owned(GDBusConnection* connection) {
    if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
    return Connection(connection);
}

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

// Looks at the transport of each entry in the list: "unix:path=/x;autolaunch:" is split at the
// semicolon and the second entry matches. One such entry is enough to refuse the whole address,
// since GLib tries the entries in turn.
bool LaunchesABus(const std::string& address) {
    std::string_view rest = address;
    while (!rest.empty()) {
        std::string_view entry = rest.substr(0, rest.find(';'));
        if (entry.substr(0, entry.find(':')) == "autolaunch") return true;
        rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    }
    return false;
}

} // namespace

Connection Connect(const std::string& address, std::chrono::milliseconds deadline) {
    PrivateContext context;
    GCancellable* cancellable = g_cancellable_new();
    PendingConnection pending;
    g_dbus_connection_new_for_address(address.c_str(), kFlags, nullptr, cancellable, OnConnected,
                                      &pending);
    // A cancelled handshake still ends with its callback.
    if (!context.runUntil([&] { return pending.done; }, deadline)) {
        g_cancellable_cancel(cancellable);
        // The callback writes to pending, which lives on this stack frame, so returning before it
        // has run would leave it a dangling pointer. Hence this second wait has no deadline.
        context.runUntil([&] { return pending.done; }, std::chrono::milliseconds::max());
    }
    g_object_unref(cancellable);
    if (pending.error) g_error_free(pending.error);
    return Owned(pending.connection);
}

Connection ConnectToSystemBus(std::chrono::milliseconds deadline) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (address == nullptr) return {};
    Connection connection = Connect(address, deadline);
    g_free(address);
    return connection;
}

Connection ConnectToSystemBus(std::string* why) {
    GError* error = nullptr;
    GDBusConnection* connection = nullptr;
    if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)) {
        connection =
            g_dbus_connection_new_for_address_sync(address, kFlags, nullptr, nullptr, &error);
        g_free(address);
    }
    // At most one of the two calls has set the error, as the second runs only when the first gave
    // an address.
    if (error != nullptr) {
        if (why != nullptr) *why = error->message;
        g_error_free(error);
    }
    return Owned(connection);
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

Connection ConnectToSessionBus(std::chrono::milliseconds deadline) {
    std::optional<std::string> address = SessionBusAddress();
    if (!address) return {};
    return Connect(*address, deadline);
}

} // namespace halvo::dbus
