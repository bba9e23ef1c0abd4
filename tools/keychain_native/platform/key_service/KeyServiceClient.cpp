#include "KeyServiceClient.h"

#include "key_service/Protocol.h"
#include "platform/dbus/Connect.h"

#include <gio/gio.h>

namespace halvo::keychain::key_service {

namespace protocol = halvo::key_service::protocol;

namespace {

// Reaching the system bus; the service may be started on the first call.
constexpr int kReachTimeoutMs = 1000;
constexpr int kCallTimeoutMs = 10000;

GVariant* ByteArray(std::span<const std::uint8_t> bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

Bytes BytesOf(GVariant* array) {
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(array, &size, 1));
    return Bytes(data, data + size);
}

// The part of a service error's name after ".Error."; the whole name of any
// other that came from the bus.
std::string ErrorOf(GError* error) {
    std::string name;
    if (gchar* remote = g_dbus_error_get_remote_error(error)) {
        std::string prefix = protocol::ErrorName("");
        name = remote;
        if (name.starts_with(prefix)) name.erase(0, prefix.size());
        g_free(remote);
    }
    g_error_free(error);
    return name;
}

GVariant* Call(GDBusConnection* bus, const char* method, GVariant* parameters,
               const char* replyType, std::string& error) {
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, protocol::kName, protocol::kPath, protocol::kName, method, parameters,
        G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &failure);
    if (reply == nullptr) error = ErrorOf(failure);
    return reply;
}

struct PendingCall {
    GVariant* reply = nullptr;
    GError* error = nullptr;
    bool done = false;
};

void OnReply(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingCall*>(data);
    pending->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &pending->error);
    pending->done = true;
}

} // namespace

void PendingSignature::cancel() {
    GDBusConnection* bus = nullptr;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        if (!sent_) return;
        bus = bus_;
    }
    // Sent on the connection that asked, after the request: the service
    // ends the confirmation it waits on.
    GVariant* reply = g_dbus_connection_call_sync(bus, protocol::kName, protocol::kPath,
                                                  protocol::kName, "Cancel", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
}

KeyServiceClient::~KeyServiceClient() {
    if (bus_ == nullptr) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
}

GDBusConnection* KeyServiceClient::bus() {
    std::lock_guard lock(mutex_);
    if (!connected_) {
        connected_ = true;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        if (address != nullptr) {
            bus_ = dbus::ConnectToBus(address, kReachTimeoutMs);
            g_free(address);
        }
        if (bus_ != nullptr) g_dbus_connection_set_exit_on_close(bus_, FALSE);
    }
    return bus_;
}

const ServiceStatus& KeyServiceClient::status() {
    if (status_) return *status_;
    ServiceStatus status;
    status.biometry = protocol::kBiometryNoReader;
    std::string error;
    if (GDBusConnection* connection = bus())
        if (GVariant* reply = Call(connection, "Status", nullptr, "(a{sv})", error)) {
            GVariant* values = g_variant_get_child_value(reply, 0);
            gboolean flag = FALSE;
            const gchar* biometry = nullptr;
            if (g_variant_lookup(values, "keys", "b", &flag)) status.keys = flag;
            if (g_variant_lookup(values, "presence", "b", &flag)) status.presence = flag;
            if (g_variant_lookup(values, "biometry", "&s", &biometry)) status.biometry = biometry;
            g_variant_unref(values);
            g_variant_unref(reply);
        }
    status_ = status;
    return *status_;
}

Answer<Created> KeyServiceClient::createKey(const std::string& kind) {
    Answer<Created> answer;
    GDBusConnection* connection = bus();
    if (connection == nullptr) return answer;
    GVariant* reply =
        Call(connection, "CreateKey", g_variant_new("(s)", kind.c_str()), "(ayay)", answer.error);
    if (reply == nullptr) return answer;
    GVariant* token = g_variant_get_child_value(reply, 0);
    GVariant* point = g_variant_get_child_value(reply, 1);
    answer.value = Created{BytesOf(token), BytesOf(point)};
    g_variant_unref(token);
    g_variant_unref(point);
    g_variant_unref(reply);
    return answer;
}

Answer<Opened> KeyServiceClient::publicKey(std::span<const std::uint8_t> tokenData) {
    Answer<Opened> answer;
    GDBusConnection* connection = bus();
    if (connection == nullptr) return answer;
    GVariant* reply = Call(connection, "PublicKey", g_variant_new("(@ay)", ByteArray(tokenData)),
                           "(ays)", answer.error);
    if (reply == nullptr) return answer;
    GVariant* point = g_variant_get_child_value(reply, 0);
    const gchar* kind = nullptr;
    g_variant_get_child(reply, 1, "&s", &kind);
    answer.value = Opened{BytesOf(point), kind};
    g_variant_unref(point);
    g_variant_unref(reply);
    return answer;
}

Answer<Bytes> KeyServiceClient::sign(std::span<const std::uint8_t> tokenData,
                                     std::span<const std::uint8_t> message,
                                     const std::string& reason, PendingSignature& pending) {
    Answer<Bytes> answer;
    GDBusConnection* connection = bus();
    if (connection == nullptr) return answer;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    PendingCall call;
    {
        std::lock_guard lock(pending.mutex_);
        if (pending.cancelled_) {
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
            answer.error = protocol::error::kCancelled;
            return answer;
        }
        // No timeout: the person takes the time they need; a cancel ends it.
        g_dbus_connection_call(
            connection, protocol::kName, protocol::kPath, protocol::kName, "Sign",
            g_variant_new("(@ay@ays)", ByteArray(tokenData), ByteArray(message), reason.c_str()),
            G_VARIANT_TYPE("(ay)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, OnReply, &call);
        pending.sent_ = true;
        pending.bus_ = connection;
    }
    while (!call.done)
        g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (call.reply == nullptr) {
        answer.error = ErrorOf(call.error);
        return answer;
    }
    GVariant* signature = g_variant_get_child_value(call.reply, 0);
    answer.value = BytesOf(signature);
    g_variant_unref(signature);
    g_variant_unref(call.reply);
    return answer;
}

} // namespace halvo::keychain::key_service
