/*
 * Turns method calls on a D-Bus object into calls on the rules and writes each result back as a
 * reply or a named error. After publish has registered the object, dispatch receives each call:
 * Cancel is handled on the spot, while other methods must first win an admission and then run on a
 * detached thread. That thread asks the bus who the sender is before its handler touches the
 * rules. The handler reads the arguments from the invocation and answers it once, which also gives
 * up the reference to it. The admission travels with the thread, and the rules' destructor waits
 * for it, so the threads may use the service without being joined.
 */
#include "Service.h"

#include "Fingerprints.h"
#include "Polkit.h"
#include "dbus/Bytes.h"
#include "dbus/Names.h"
#include "key_service/Protocol.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <optional>
#include <pwd.h>
#include <string_view>
#include <thread>

namespace halvo::key_service {

namespace protocol = halvo::key_service::protocol;

namespace {

// A question to the bus itself.
constexpr std::chrono::milliseconds kBusTimeout{5000};

} // namespace

bool BusConfirmations::presenceAvailable() {
    return polkit::Available(bus_);
}

fprintd::ReaderState BusConfirmations::reader(const std::string& user) {
    return fprintd::ReaderOf(user);
}

std::unique_ptr<Confirmation> BusConfirmations::presence() {
    return std::make_unique<polkit::Authorization>(bus_);
}

std::unique_ptr<Confirmation> BusConfirmations::fingerprint() {
    return std::make_unique<fprintd::Verification>();
}

bool BusConfirmations::connected(const std::string& busName) {
    return dbus::NameHasOwner(bus_, busName, kBusTimeout);
}

namespace {

// The switch has no default, so a compiler can warn when a new Refusal lacks a case. Until it has
// one, it would be reported as KeyChanged, which shares the return at the end.
const char* ErrorOf(Refusal refusal) {
    switch (refusal) {
    case Refusal::NotAllowed:
        return protocol::error::kNotAllowed;
    case Refusal::InvalidArguments:
        return protocol::error::kInvalidArguments;
    case Refusal::InvalidKey:
        return protocol::error::kInvalidKey;
    case Refusal::NoTpm:
        return protocol::error::kNoTpm;
    case Refusal::Busy:
        return protocol::error::kBusy;
    case Refusal::Cancelled:
        return protocol::error::kCancelled;
    case Refusal::Refused:
        return protocol::error::kRefused;
    case Refusal::Dismissed:
        return protocol::error::kDismissed;
    case Refusal::NotEnrolled:
        return protocol::error::kNotEnrolled;
    case Refusal::NoReader:
        return protocol::error::kNoReader;
    case Refusal::KeyChanged:
        break;
    }
    return protocol::error::kKeyChanged;
}

void ReturnError(GDBusMethodInvocation* invocation, Refusal refusal) {
    // The text is the same for each refusal, so a client can tell them apart by the error name
    // alone. The call consumes the invocation, which must not be used afterwards.
    g_dbus_method_invocation_return_dbus_error(
        invocation, protocol::ErrorName(ErrorOf(refusal)).c_str(), "the request was not served");
}

// The answer's value through `write`, or its refusal.
template <class T, class Write>
void Return(GDBusMethodInvocation* invocation, Answer<T>&& answer, Write write) {
    // Exactly one branch answers. `write` runs only when there is a value and must return a tuple,
    // since a D-Bus reply body is one.
    if (auto* refusal = std::get_if<Refusal>(&answer))
        ReturnError(invocation, *refusal);
    else
        g_dbus_method_invocation_return_value(invocation, write(std::get<T>(answer)));
}

// A byte-array argument, valid while the invocation is.
std::span<const std::uint8_t> BytesAt(GDBusMethodInvocation* invocation, gsize index) {
    // Where there are no bytes to give, the rules see an empty span and decide what that means.
    return dbus::BytesAt(g_dbus_method_invocation_get_parameters(invocation), index)
        .value_or(std::span<const std::uint8_t>());
}

std::string StringAt(GDBusMethodInvocation* invocation, gsize index) {
    const gchar* text = nullptr;
    // "&s" lends a pointer into the message; returning a std::string copies the text. GDBus has
    // already checked the argument types against the registered interface.
    g_variant_get_child(g_dbus_method_invocation_get_parameters(invocation), index, "&s", &text);
    return text;
}

// The descriptor a handle argument names, borrowed from the message; -1 when
// the message carries none at that index.
int DescriptorAt(GDBusMethodInvocation* invocation, gsize index) {
    // The "h" value is an index into the message's descriptor list, not a descriptor. With one
    // descriptor attached, handle 0 finds it and handle 1 gives -1.
    gint32 handle = -1;
    g_variant_get_child(g_dbus_method_invocation_get_parameters(invocation), index, "h", &handle);
    GUnixFDList* list =
        g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
    if (list == nullptr || handle < 0 || handle >= g_unix_fd_list_get_length(list)) return -1;
    // Peeking does not duplicate the descriptor: the list still owns it and closes it when freed.
    // Callers must not close it, and must be done with it before they answer the invocation.
    return g_unix_fd_list_peek_fds(list, nullptr)[handle];
}

// Who the bus says the sender is; none when it cannot tell.
std::optional<Caller> CallerOf(GDBusConnection* bus, GDBusMethodInvocation* invocation) {
    const char* sender = g_dbus_method_invocation_get_sender(invocation);
    // Blocks for up to five seconds, so this belongs on a request's own thread and not on the main
    // loop.
    GVariant* reply = dbus::AskBus(bus, "GetConnectionCredentials", g_variant_new("(s)", sender),
                                   G_VARIANT_TYPE("(a{sv})"), std::chrono::seconds(5));
    if (reply == nullptr) return std::nullopt;
    GVariant* credentials = g_variant_get_child_value(reply, 0);
    guint32 uid = 0, pid = 0;
    // The uid is required, because keys are tied to it; a missing pid is tolerated and stays 0.
    // Both numbers are copied out, so the variants can be released before they are used.
    bool known = g_variant_lookup(credentials, "UnixUserID", "u", &uid);
    if (!g_variant_lookup(credentials, "ProcessID", "u", &pid)) pid = 0;
    g_variant_unref(credentials);
    g_variant_unref(reply);
    if (!known) return std::nullopt;
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    // Requests run in parallel, so the reentrant lookup is needed; getpwuid would share one static
    // result. A uid without an entry returns 0 with `found` null, and an entry too big for the
    // buffer returns an error; both mean no caller.
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return std::nullopt;
    Caller caller;
    caller.info.busName = sender;
    caller.info.uid = uid;
    caller.info.pid = static_cast<pid_t>(pid);
    // pw_name points into the local buffer, so it has to be copied before returning.
    caller.user = found->pw_name;
    return caller;
}

const char* BiometryName(fprintd::Reader reader) {
    switch (reader) {
    case fprintd::Reader::Ready:
        return protocol::kBiometryAvailable;
    case fprintd::Reader::NotEnrolled:
        return protocol::kBiometryNotEnrolled;
    case fprintd::Reader::Unavailable:
        break;
    }
    return protocol::kBiometryNoReader;
}

const char* KindName(KeyKind kind) {
    return kind == KeyKind::Biometric ? protocol::kBiometric : protocol::kPresence;
}

using Handler = void (*)(Rules&, const Caller&, GDBusMethodInvocation*);

void HandleStatus(Rules& rules, const Caller& caller, GDBusMethodInvocation* invocation) {
    // The reply is a dictionary, so another entry can be added without changing the method's
    // signature.
    Return(invocation, rules.status(caller), [](const Status& status) {
        GVariantBuilder values;
        g_variant_builder_init(&values, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&values, "{sv}", "keys", g_variant_new_boolean(status.keys));
        g_variant_builder_add(&values, "{sv}", "presence", g_variant_new_boolean(status.presence));
        g_variant_builder_add(&values, "{sv}", "biometry",
                              g_variant_new_string(BiometryName(status.biometry)));
        return g_variant_new("(a{sv})", &values);
    });
}

void HandleCreateKey(Rules& rules, const Caller& caller, GDBusMethodInvocation* invocation) {
    // The shared caller is const and carries no proof, so the descriptor goes into a copy.
    Caller proven = caller;
    proven.info.proof = DescriptorAt(invocation, 1);
    Return(invocation, rules.createKey(proven, StringAt(invocation, 0)), [](const CreatedKey& key) {
        return g_variant_new("(@ay@ay)", dbus::ByteArray(key.tokenData),
                             dbus::ByteArray(key.publicKey));
    });
}

void HandlePublicKey(Rules& rules, const Caller& caller, GDBusMethodInvocation* invocation) {
    Return(invocation, rules.publicKey(caller, BytesAt(invocation, 0)), [](const OpenedKey& key) {
        return g_variant_new("(@ays)", dbus::ByteArray(key.publicKey), KindName(key.kind));
    });
}

void HandleSign(Rules& rules, const Caller& caller, GDBusMethodInvocation* invocation) {
    Caller proven = caller;
    proven.info.proof = DescriptorAt(invocation, 3);
    // The rules run while Return's arguments are evaluated, before the invocation is answered. The
    // borrowed spans and the descriptor therefore stay valid for as long as the person is being
    // asked.
    Return(
        invocation,
        rules.sign(proven, BytesAt(invocation, 0), BytesAt(invocation, 1), StringAt(invocation, 2)),
        [](const Bytes& signature) { return g_variant_new("(@ay)", dbus::ByteArray(signature)); });
}

// Cancel is answered on the main loop, at once; the others on a thread of
// their own, since a confirmation takes as long as the person does.
constexpr std::pair<std::string_view, Handler> kHandlers[] = {
    {"Status", HandleStatus},
    {"CreateKey", HandleCreateKey},
    {"PublicKey", HandlePublicKey},
    {"Sign", HandleSign},
};

void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant*, GDBusMethodInvocation* invocation, gpointer service) {
    static_cast<Service*>(service)->dispatch(invocation);
}

void OnNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer service) {
    const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
    // A unique name starts with ':' and an empty new owner means it is gone. (":1.42", ":1.42",
    // "") ends that caller's confirmations; (":1.50", "", ":1.50") is a new connection, and a
    // well-known name losing its owner is passed over, since pending work is filed under the
    // sender's unique name.
    if (name[0] == ':' && newOwner[0] == '\0') static_cast<Service*>(service)->callerLeft(name);
}

const GDBusInterfaceVTable kVTable = {OnMethodCall, nullptr, nullptr, {}};

} // namespace

// The rules keep a reference to confirmations_, which is declared before them and so is built
// first and destroyed last. The bus connection is borrowed and must outlive the service.
Service::Service(GDBusConnection* bus, Keys& keys, Authorizer& authorizer)
    : bus_(bus), confirmations_(bus), rules_(keys, confirmations_, authorizer) {}

// Both sources of new work are shut off first. Then rules_ is destroyed, which cancels pending
// confirmations and waits for the threads still using this object.
Service::~Service() {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
}

// GDBus delivers calls and signals on the main context that is the thread's default here, so call
// this on the main loop's thread.
bool Service::publish() {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(protocol::kInterfaceXml, nullptr);
    if (node == nullptr) return false;
    GDBusInterfaceInfo* interface = g_dbus_node_info_lookup_interface(node, protocol::kName);
    if (interface != nullptr)
        registration_ = g_dbus_connection_register_object(bus_, protocol::kPath, interface,
                                                          &kVTable, this, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed node
    // can go.
    g_dbus_node_info_unref(node);
    // No name filter is given, so changes of every name arrive and the callback picks out
    // departures.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnNameOwnerChanged, this,
        nullptr);
    return registration_ != 0;
}

void Service::dispatch(GDBusMethodInvocation* invocation) {
    std::string_view method = g_dbus_method_invocation_get_method_name(invocation);
    // Handled before admission, so a cancel gets through even when all places are taken by
    // requests waiting for a person. It needs no credentials, as the sender's name is enough to
    // find what to end.
    if (method == "Cancel") {
        rules_.cancel(g_dbus_method_invocation_get_sender(invocation));
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    Handler handler = nullptr;
    for (const auto& [name, one] : kHandlers)
        if (name == method) handler = one;
    std::optional<Admission> admission = rules_.admit();
    // When both conditions hold, the unknown method is reported rather than Busy. An admission
    // already taken is given back on return.
    if (handler == nullptr || !admission) {
        ReturnError(invocation, handler == nullptr ? Refusal::InvalidArguments : Refusal::Busy);
        return;
    }
    // Moving the admission into the closure keeps the place taken until the handler has returned.
    // Left in dispatch, it would be freed at once, and neither the limit nor the destructor's wait
    // would cover the running thread.
    std::thread([this, handler, invocation, admitted = std::move(*admission)] {
        if (std::optional<Caller> caller = CallerOf(bus_, invocation))
            handler(rules_, *caller, invocation);
        else
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.AccessDenied", "the caller is not known");
    }).detach();
}

// Runs for each connection that leaves the bus, including those that never called the service.
void Service::callerLeft(const std::string& uniqueName) {
    rules_.cancel(uniqueName);
}

} // namespace halvo::key_service
