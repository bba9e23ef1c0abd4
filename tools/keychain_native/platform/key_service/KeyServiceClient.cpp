#include "KeyServiceClient.h"

#include "dbus/Bytes.h"
#include "key_service/Protocol.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

namespace halvo::keychain::key_service {

namespace protocol = halvo::key_service::protocol;

namespace {

// Reaching the system bus; the service may be started on the first call.
constexpr std::chrono::milliseconds kReachTimeout{1000};
constexpr std::chrono::milliseconds kCallTimeout{10000};
// The service answers a signature by its own deadline for the person.
constexpr std::chrono::milliseconds kSignTimeout =
    protocol::kLongestConfirmation + std::chrono::seconds(15);

// What a method answers, as the service's interface file says.
GVariantType* ReplyTypeOf(const char* method) {
    static GDBusNodeInfo* const node =
        g_dbus_node_info_new_for_xml(protocol::kInterfaceXml, nullptr);
    GDBusMethodInfo* info = g_dbus_interface_info_lookup_method(
        g_dbus_node_info_lookup_interface(node, protocol::kName), method);
    std::string signature = "(";
    for (GDBusArgInfo** arg = info->out_args; *arg != nullptr; ++arg)
        signature += (*arg)->signature;
    return g_variant_type_new((signature + ")").c_str());
}

// A call of the service, with a duplicate of this connection's own socket as
// the proof argument where the method has one: the service asks who holds it.
halvo::dbus::Reply Call(GDBusConnection* bus, const char* method, GVariant* parameters,
                        bool withProof, std::chrono::milliseconds timeout,
                        halvo::dbus::PendingCall& pending) {
    GUnixFDList* descriptors = nullptr;
    if (withProof) {
        descriptors = g_unix_fd_list_new();
        GIOStream* stream = g_dbus_connection_get_stream(bus);
        // Appending duplicates it; without one the handle points nowhere and
        // the service proves nothing.
        if (G_IS_SOCKET_CONNECTION(stream))
            g_unix_fd_list_append(
                descriptors,
                g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream))),
                nullptr);
    }
    GVariantType* replyType = ReplyTypeOf(method);
    halvo::dbus::Reply reply = pending.run(bus,
                                           {protocol::kName, protocol::kPath, protocol::kName,
                                            method, parameters, replyType, descriptors},
                                           timeout);
    g_variant_type_free(replyType);
    if (descriptors != nullptr) g_object_unref(descriptors);
    return reply;
}

halvo::dbus::Reply Call(GDBusConnection* bus, const char* method, GVariant* parameters,
                        bool withProof = false) {
    halvo::dbus::PendingCall pending;
    return Call(bus, method, parameters, withProof, kCallTimeout, pending);
}

// The part of a service error's name after ".Error."; the whole name of any
// other that came from the bus; empty for a failure of this side (a timeout).
std::string ErrorOf(const halvo::dbus::Reply& reply) {
    std::string name = reply.errorName();
    std::string prefix = protocol::ErrorName("");
    return name.starts_with(prefix) ? name.substr(prefix.size()) : name;
}

} // namespace

// Sent on the connection that asked, after the request: the service ends
// the confirmation it waits on.
PendingSignature::PendingSignature()
    : call_([](GDBusConnection* bus) {
          GVariant* reply = g_dbus_connection_call_sync(
              bus, protocol::kName, protocol::kPath, protocol::kName, "Cancel", nullptr, nullptr,
              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
          if (reply != nullptr) g_variant_unref(reply);
      }) {}

void PendingSignature::cancel() {
    call_.cancel();
}

KeyServiceClient::~KeyServiceClient() = default;

GDBusConnection* KeyServiceClient::bus() {
    std::lock_guard lock(mutex_);
    if (!connected_) {
        connected_ = true;
        bus_ = halvo::dbus::ConnectToSystemBus(kReachTimeout);
    }
    return bus_.get();
}

const ServiceStatus& KeyServiceClient::status() {
    if (status_) return *status_;
    ServiceStatus status;
    status.biometry = protocol::kBiometryNoReader;
    if (GDBusConnection* connection = bus()) {
        halvo::dbus::Reply reply = Call(connection, "Status", nullptr);
        if (reply.value != nullptr) {
            GVariant* values = g_variant_get_child_value(reply.value, 0);
            gboolean flag = FALSE;
            const gchar* biometry = nullptr;
            if (g_variant_lookup(values, "keys", "b", &flag)) status.keys = flag;
            if (g_variant_lookup(values, "presence", "b", &flag)) status.presence = flag;
            if (g_variant_lookup(values, "biometry", "&s", &biometry)) status.biometry = biometry;
            g_variant_unref(values);
        }
    }
    status_ = status;
    return *status_;
}

Answer<Created> KeyServiceClient::createKey(const std::string& kind) {
    Answer<Created> answer;
    GDBusConnection* connection = bus();
    if (connection == nullptr) return answer;
    halvo::dbus::Reply reply =
        Call(connection, "CreateKey", g_variant_new("(sh)", kind.c_str(), 0), true);
    if (reply.value == nullptr) {
        answer.error = ErrorOf(reply);
        return answer;
    }
    answer.value = Created{halvo::dbus::WipingCopyAt(reply.value, 0),
                           halvo::dbus::WipingCopyAt(reply.value, 1)};
    return answer;
}

Answer<Opened> KeyServiceClient::publicKey(std::span<const std::uint8_t> tokenData) {
    Answer<Opened> answer;
    GDBusConnection* connection = bus();
    if (connection == nullptr) return answer;
    halvo::dbus::Reply reply =
        Call(connection, "PublicKey", g_variant_new("(@ay)", halvo::dbus::ByteArray(tokenData)));
    if (reply.value == nullptr) {
        answer.error = ErrorOf(reply);
        return answer;
    }
    const gchar* kind = nullptr;
    g_variant_get_child(reply.value, 1, "&s", &kind);
    answer.value = Opened{halvo::dbus::WipingCopyAt(reply.value, 0), kind};
    return answer;
}

Answer<Bytes> KeyServiceClient::sign(std::span<const std::uint8_t> tokenData,
                                     std::span<const std::uint8_t> message,
                                     const std::string& reason, PendingSignature& pending) {
    Answer<Bytes> answer;
    GDBusConnection* connection = bus();
    if (connection == nullptr) return answer;
    halvo::dbus::Reply reply =
        Call(connection, "Sign",
             g_variant_new("(@ay@aysh)", halvo::dbus::ByteArray(tokenData),
                           halvo::dbus::ByteArray(message), reason.c_str(), 0),
             true, kSignTimeout, pending.call_);
    if (reply.value == nullptr) {
        // A cancel that came before the call went out sent nothing.
        answer.error = reply.error == nullptr ? protocol::error::kCancelled : ErrorOf(reply);
        return answer;
    }
    answer.value = halvo::dbus::WipingCopyAt(reply.value, 0);
    return answer;
}

} // namespace halvo::keychain::key_service
