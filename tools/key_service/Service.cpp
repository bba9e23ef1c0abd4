#include "Service.h"

#include "Fingerprints.h"
#include "Polkit.h"
#include "key_service/Protocol.h"

#include <cstring>
#include <gio/gio.h>
#include <openssl/evp.h>
#include <optional>
#include <pwd.h>
#include <thread>

namespace halvo::key_service {

namespace protocol = halvo::key_service::protocol;

namespace {

// Limits on what a caller may send or start.
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr std::size_t kMaxReason = 1024;
constexpr std::size_t kMaxRunning = 64;
// Per user, so that one user's pending confirmations cannot starve the others.
constexpr std::size_t kMaxRunningPerUser = 4;
// The longest a fingerprint scan may wait; the broker cancels sooner.
constexpr std::chrono::seconds kLongestScan{120};

std::string Introspection() {
    return std::string("<node><interface name='") + protocol::kName +
           "'>"
           "<method name='Status'><arg type='a{sv}' direction='out'/></method>"
           "<method name='CreateKey'><arg name='kind' type='s' direction='in'/>"
           "<arg name='token_data' type='ay' direction='out'/>"
           "<arg name='public_key' type='ay' direction='out'/></method>"
           "<method name='PublicKey'><arg name='token_data' type='ay' direction='in'/>"
           "<arg name='public_key' type='ay' direction='out'/>"
           "<arg name='kind' type='s' direction='out'/></method>"
           "<method name='Sign'><arg name='token_data' type='ay' direction='in'/>"
           "<arg name='message' type='ay' direction='in'/>"
           "<arg name='reason' type='s' direction='in'/>"
           "<arg name='signature' type='ay' direction='out'/></method>"
           "<method name='Cancel'/>"
           "</interface></node>";
}

void ReturnError(GDBusMethodInvocation* invocation, const char* error, const char* message) {
    g_dbus_method_invocation_return_dbus_error(invocation, protocol::ErrorName(error).c_str(),
                                               message);
}

const char* ErrorOf(KeyError error) {
    switch (error) {
    case KeyError::InvalidArgument:
        return protocol::error::kInvalidArguments;
    case KeyError::InvalidToken:
    case KeyError::WrongUser:
    case KeyError::TpmRefused:
        return protocol::error::kInvalidKey;
    case KeyError::NoTpm:
        break;
    }
    return protocol::error::kNoTpm;
}

GVariant* ByteArray(std::span<const std::uint8_t> bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

std::span<const std::uint8_t> BytesOf(GVariant* array) {
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(array, &size, 1);
    return {static_cast<const std::uint8_t*>(data), size};
}

struct Caller {
    std::uint32_t uid = 0;
    std::string user;
};

// Who the bus says the sender is; none when it cannot tell.
std::optional<Caller> CallerOf(GDBusConnection* bus, const char* sender) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    Caller caller;
    g_variant_get(reply, "(u)", &caller.uid);
    g_variant_unref(reply);
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(caller.uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return std::nullopt;
    caller.user = found->pw_name;
    return caller;
}

// What a biometric key is bound to: the set of the user's enrolled fingers.
Digest FingersDigest(const std::vector<std::string>& fingers) {
    std::string joined = "halvo.enrolled-fingers.v1";
    for (const auto& finger : fingers)
        joined += "\n" + finger;
    Digest digest{};
    EVP_Digest(joined.data(), joined.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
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

} // namespace

// One pending confirmation, which a cancel may end from the main loop.
class Operation {
public:
    // False when the operation was cancelled before the confirmation started.
    template <class T> bool attach(T* confirmation) {
        std::lock_guard lock(mutex_);
        if (cancelled_) return false;
        if constexpr (std::is_same_v<T, polkit::Check>)
            check_ = confirmation;
        else
            verification_ = confirmation;
        return true;
    }
    void detach() {
        std::lock_guard lock(mutex_);
        check_ = nullptr;
        verification_ = nullptr;
    }
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        if (check_) check_->cancel();
        if (verification_) verification_->cancel();
    }
    bool cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    std::mutex mutex_;
    bool cancelled_ = false;
    polkit::Check* check_ = nullptr;
    fprintd::Verification* verification_ = nullptr;
};

namespace {

void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                  GVariant*, GDBusMethodInvocation* invocation, gpointer service) {
    static_cast<Service*>(service)->dispatch(invocation);
}

void OnNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer service) {
    const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
    if (name[0] == ':' && newOwner[0] == '\0') static_cast<Service*>(service)->callerLeft(name);
}

const GDBusInterfaceVTable kVTable = {OnMethodCall, nullptr, nullptr, {}};

} // namespace

Service::Service(GDBusConnection* bus, KeyStore& keys) : bus_(bus), keys_(keys) {}

Service::~Service() {
    {
        std::unique_lock lock(mutex_);
        for (auto& [sender, operations] : pending_)
            for (auto& operation : operations)
                operation->cancel();
        idle_.wait(lock, [this] { return running_ == 0; });
    }
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
}

bool Service::publish() {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(Introspection().c_str(), nullptr);
    if (node == nullptr) return false;
    registration_ = g_dbus_connection_register_object(bus_, protocol::kPath, node->interfaces[0],
                                                      &kVTable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnNameOwnerChanged, this,
        nullptr);
    return registration_ != 0;
}

void Service::dispatch(GDBusMethodInvocation* invocation) {
    const char* sender = g_dbus_method_invocation_get_sender(invocation);
    if (g_strcmp0(g_dbus_method_invocation_get_method_name(invocation), "Cancel") == 0) {
        cancelAll(sender);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (running_ >= kMaxRunning) {
            ReturnError(invocation, protocol::error::kBusy, "too many requests at once");
            return;
        }
        ++running_;
    }
    // Confirmations take as long as the person does; the loop stays free for
    // cancels and other callers.
    std::thread([this, invocation] {
        serve(invocation);
        std::lock_guard lock(mutex_);
        if (--running_ == 0) idle_.notify_all();
    }).detach();
}

void Service::callerLeft(const std::string& uniqueName) {
    cancelAll(uniqueName);
}

std::shared_ptr<Operation> Service::begin(const std::string& sender) {
    auto operation = std::make_shared<Operation>();
    std::lock_guard lock(mutex_);
    pending_[sender].push_back(operation);
    return operation;
}

void Service::end(const std::string& sender, const std::shared_ptr<Operation>& operation) {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(sender);
    if (found == pending_.end()) return;
    std::erase(found->second, operation);
    if (found->second.empty()) pending_.erase(found);
}

void Service::cancelAll(const std::string& sender) {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(sender);
    if (found == pending_.end()) return;
    for (auto& operation : found->second)
        operation->cancel();
}

void Service::serve(GDBusMethodInvocation* invocation) {
    const std::string sender = g_dbus_method_invocation_get_sender(invocation);
    const std::string method = g_dbus_method_invocation_get_method_name(invocation);
    GVariant* parameters = g_dbus_method_invocation_get_parameters(invocation);

    std::optional<Caller> caller = CallerOf(bus_, sender.c_str());
    if (!caller) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.AccessDenied", "the caller is not known");
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (perUser_[caller->uid] >= kMaxRunningPerUser) {
            ReturnError(invocation, protocol::error::kBusy, "too many requests of this user");
            return;
        }
        ++perUser_[caller->uid];
    }
    struct Slot {
        Service* service;
        std::uint32_t uid;
        ~Slot() {
            std::lock_guard lock(service->mutex_);
            if (--service->perUser_[uid] == 0) service->perUser_.erase(uid);
        }
    } slot{this, caller->uid};

    if (method == "Status") {
        GVariantBuilder status;
        g_variant_builder_init(&status, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&status, "{sv}", "keys", g_variant_new_boolean(keys_.available()));
        g_variant_builder_add(&status, "{sv}", "presence",
                              g_variant_new_boolean(polkit::Available(bus_)));
        g_variant_builder_add(
            &status, "{sv}", "biometry",
            g_variant_new_string(BiometryName(fprintd::Check(caller->user).reader)));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &status));
        return;
    }

    if (method == "CreateKey") {
        const gchar* kindName = nullptr;
        g_variant_get(parameters, "(&s)", &kindName);
        KeyKind kind = KeyKind::Presence;
        Digest fingers{};
        if (g_strcmp0(kindName, protocol::kBiometric) == 0) {
            kind = KeyKind::Biometric;
            // Bound to the fingers enrolled now, none included: any change
            // later makes the key unusable.
            fingers = FingersDigest(fprintd::Check(caller->user).fingers);
        } else if (g_strcmp0(kindName, protocol::kPresence) != 0) {
            ReturnError(invocation, protocol::error::kInvalidArguments, "no such kind of key");
            return;
        }
        Result<CreatedKey> created = keys_.create(caller->uid, kind, fingers);
        if (auto* error = std::get_if<KeyError>(&created)) {
            ReturnError(invocation, ErrorOf(*error), "the key was not made");
            return;
        }
        const CreatedKey& key = std::get<CreatedKey>(created);
        g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new("(@ay@ay)", ByteArray(key.tokenData), ByteArray(key.publicKey)));
        return;
    }

    if (method == "PublicKey") {
        GVariant* token = g_variant_get_child_value(parameters, 0);
        Result<Bytes> point = keys_.open(BytesOf(token), caller->uid);
        Result<KeyRecord> record = keys_.inspect(BytesOf(token));
        g_variant_unref(token);
        if (auto* error = std::get_if<KeyError>(&point)) {
            ReturnError(invocation, ErrorOf(*error), "the key does not open");
            return;
        }
        const auto* opened = std::get_if<KeyRecord>(&record);
        const char* kind = opened && opened->kind == KeyKind::Biometric ? protocol::kBiometric
                                                                        : protocol::kPresence;
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ays)", ByteArray(std::get<Bytes>(point)), kind));
        return;
    }

    // Sign
    GVariant* token = g_variant_get_child_value(parameters, 0);
    GVariant* message = g_variant_get_child_value(parameters, 1);
    const gchar* reason = nullptr;
    g_variant_get_child(parameters, 2, "&s", &reason);
    auto release = [&] {
        g_variant_unref(token);
        g_variant_unref(message);
    };
    if (BytesOf(message).size() > kMaxMessage || std::strlen(reason) > kMaxReason) {
        release();
        ReturnError(invocation, protocol::error::kInvalidArguments, "the request is too large");
        return;
    }
    // Nobody is asked for a key that is not the caller's.
    Result<KeyRecord> record = keys_.inspect(BytesOf(token));
    if (std::holds_alternative<KeyError>(record) ||
        std::get<KeyRecord>(record).uid != caller->uid) {
        release();
        ReturnError(invocation, protocol::error::kInvalidKey, "not a key of this user");
        return;
    }

    std::shared_ptr<Operation> operation = begin(sender);
    // A caller that left before its operation was known cancels nothing.
    if (!NameHasOwner(bus_, sender)) operation->cancel();
    const char* refusal = nullptr;
    if (std::get<KeyRecord>(record).kind == KeyKind::Presence) {
        polkit::Check check(bus_);
        polkit::Verdict verdict = polkit::Verdict::Ended;
        if (operation->attach(&check))
            verdict = check.run(sender, protocol::kAction, {{"reason", reason}});
        operation->detach();
        switch (verdict) {
        case polkit::Verdict::Confirmed:
            break;
        case polkit::Verdict::Refused:
            refusal = protocol::error::kRefused;
            break;
        case polkit::Verdict::Dismissed:
            refusal = protocol::error::kDismissed;
            break;
        case polkit::Verdict::Ended:
            refusal = protocol::error::kCancelled;
            break;
        case polkit::Verdict::Unavailable:
            refusal = protocol::error::kNoReader;
            break;
        }
    } else {
        fprintd::ReaderState reader = fprintd::Check(caller->user);
        if (reader.reader == fprintd::Reader::Unavailable)
            refusal = protocol::error::kNoReader;
        else if (FingersDigest(reader.fingers) != std::get<KeyRecord>(record).fingersDigest)
            refusal = protocol::error::kKeyChanged;
        else if (reader.reader == fprintd::Reader::NotEnrolled)
            refusal = protocol::error::kNotEnrolled;
        else {
            fprintd::Verification verification;
            fprintd::Result result = fprintd::Result::Ended;
            if (operation->attach(&verification))
                result = verification.run(caller->user, kLongestScan);
            operation->detach();
            switch (result) {
            case fprintd::Result::Match:
                break;
            case fprintd::Result::NotEnrolled:
                refusal = protocol::error::kNotEnrolled;
                break;
            case fprintd::Result::Unavailable:
                refusal = protocol::error::kNoReader;
                break;
            case fprintd::Result::Ended:
            case fprintd::Result::TimedOut:
                refusal = protocol::error::kCancelled;
                break;
            case fprintd::Result::NoMatch:
            case fprintd::Result::Failed:
                refusal = protocol::error::kRefused;
                break;
            }
        }
    }
    // A cancel that came after the answer still wins: the caller has gone.
    if (refusal == nullptr && operation->cancelled()) refusal = protocol::error::kCancelled;
    end(sender, operation);
    if (refusal != nullptr) {
        release();
        ReturnError(invocation, refusal, "the person did not confirm");
        return;
    }
    Result<Bytes> signature = keys_.sign(BytesOf(token), caller->uid, BytesOf(message));
    release();
    if (auto* error = std::get_if<KeyError>(&signature)) {
        ReturnError(invocation, ErrorOf(*error), "the key did not sign");
        return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ay)", ByteArray(std::get<Bytes>(signature))));
}

} // namespace halvo::key_service
