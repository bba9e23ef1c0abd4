#include "SecretServiceKeychain.h"

#include "platform/dbus/Connect.h"

#include <cstdlib>
#include <libsecret/secret.h>
#include <mutex>
#include <string_view>

namespace halvo::keychain::secret_service {

namespace {

constexpr const char* kContentType = "application/octet-stream";
constexpr const char* kDismissedKey = "halvo-prompt-dismissed";
// Reaching the bus and asking whether the service runs: a broken or hostile
// bus must not keep the broker waiting.
constexpr int kReachTimeoutMs = 1000;
// Any one call on the service; libsecret's own default is 25 seconds.
constexpr int kCallTimeoutMs = 5000;
constexpr OSStatus errSecInternalComponent = -2070;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// GLib and libsecret report their complaints through the GLib log; the broker
// writes nothing but its reply.
GLogWriterOutput DiscardLog(GLogLevelFlags, const GLogField*, gsize, gpointer) {
    return G_LOG_WRITER_HANDLED;
}

constexpr const char* kGenericSchemaName = "org.freedesktop.Secret.Generic";

SecretSchema MakeGenericSchema(SecretSchemaFlags flags) {
    SecretSchema s{};
    s.name = kGenericSchemaName;
    s.flags = flags;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
}

// The generic-password schema that secret-tool and other programs use; new
// items carry its name.
const SecretSchema* GenericSchema() {
    static const SecretSchema schema = MakeGenericSchema(SECRET_SCHEMA_NONE);
    return &schema;
}

// The same attributes without the schema's name: secret-tool stores items
// without one, and the service may or may not fill in the generic name.
const SecretSchema* GenericSchemaAnyName() {
    static const SecretSchema schema = MakeGenericSchema(SECRET_SCHEMA_DONT_MATCH_NAME);
    return &schema;
}

// A found item is a generic password when it names the generic schema or none.
bool IsGenericItem(SecretItem* item) {
    gchar* name = secret_item_get_schema_name(item);
    bool generic = name == nullptr || *name == '\0' || std::string_view(name) == kGenericSchemaName;
    g_free(name);
    return generic;
}

// A prompt the service hands back is dismissed, never shown: the operation
// that asked for it fails as one that would need the person.
void DismissPrompt(SecretService* service, SecretPrompt* prompt) {
    g_object_set_data(G_OBJECT(service), kDismissedKey, GINT_TO_POINTER(1));
    GVariant* reply =
        g_dbus_proxy_call_sync(G_DBUS_PROXY(prompt), "Dismiss", nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

GVariant* PromptSync(SecretService* service, SecretPrompt* prompt, GCancellable*,
                     const GVariantType*, GError** error) {
    DismissPrompt(service, prompt);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "prompt dismissed");
    return nullptr;
}

void PromptAsync(SecretService* service, SecretPrompt* prompt, const GVariantType*,
                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer userData) {
    DismissPrompt(service, prompt);
    GTask* task = g_task_new(service, cancellable, callback, userData);
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "prompt dismissed");
    g_object_unref(task);
}

GVariant* PromptFinish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

GObject* (*ServiceConstructor)(GType, guint, GObjectConstructParam*) = nullptr;

// libsecret's constructor names the session bus type, which would make the
// proxy open GLib's shared connection however it was given one: the service
// keeps the connection it was built with.
GObject* OnTheGivenConnection(GType type, guint count, GObjectConstructParam* params) {
    GObject* service = ServiceConstructor(type, count, params);
    g_object_set(service, "g-bus-type", G_BUS_TYPE_NONE, nullptr);
    return service;
}

void DismissingServiceClassInit(gpointer klass, gpointer) {
    auto* serviceClass = static_cast<SecretServiceClass*>(klass);
    serviceClass->prompt_sync = PromptSync;
    serviceClass->prompt_async = PromptAsync;
    serviceClass->prompt_finish = PromptFinish;
    ServiceConstructor = G_OBJECT_CLASS(klass)->constructor;
    G_OBJECT_CLASS(klass)->constructor = OnTheGivenConnection;
}

// A SecretService whose every prompt is dismissed, on a connection of its own.
GType DismissingServiceType() {
    static const GType type = [] {
        GTypeQuery query;
        g_type_query(SECRET_TYPE_SERVICE, &query);
        return g_type_register_static_simple(SECRET_TYPE_SERVICE, "HalvoDismissingSecretService",
                                             query.class_size, DismissingServiceClassInit,
                                             query.instance_size, nullptr, GTypeFlags{});
    }();
    return type;
}

bool PromptWasDismissed(SecretService* service) {
    return g_object_get_data(G_OBJECT(service), kDismissedKey) != nullptr;
}

bool RemoteErrorIs(const GError* error, std::string_view name) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    bool is = remote != nullptr && name == remote;
    g_free(remote);
    return is;
}

OSStatus StatusOf(const GError* error, SecretService* service) {
    if (service && PromptWasDismissed(service)) return errSecInteractionNotAllowed;
    if (error == nullptr) return errSecInternalComponent;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
        RemoteErrorIs(error, "org.freedesktop.Secret.Error.IsLocked"))
        return errSecInteractionNotAllowed;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
        RemoteErrorIs(error, "org.freedesktop.Secret.Error.NoSuchObject") ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
        return errSecItemNotFound;
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_NO_NETWORK:
            return errSecNotAvailable;
        default:
            break;
        }
    }
    // Transport failures; an error the service itself sent is none of them.
    if (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_DBUS_ERROR)
        return errSecNotAvailable;
    return errSecInternalComponent;
}

// D-Bus carries only strict UTF-8 without NUL; a name in the broker's WTF-8
// form (an unpaired surrogate) is refused rather than turned into another name.
bool IsBusText(const std::string& text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

bool IsBusQuery(const ItemQuery& query) {
    return IsBusText(query.service) && IsBusText(query.account);
}

// An address that GLib could only serve by launching a bus of its own is none.
bool LaunchesABus(const std::string& address) {
    std::string_view rest = address;
    while (!rest.empty()) {
        std::string_view entry = rest.substr(0, rest.find(';'));
        if (entry.substr(0, entry.find(':')) == "autolaunch") return true;
        rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    }
    return false;
}

// Whether the service runs now; asking never starts it (a bus may activate a
// service on demand and keep the caller waiting for it).
bool ServiceIsRunning(GDBusConnection* connection, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kReachTimeoutMs, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

Attributes AttributesOf(const ItemQuery& query) {
    Attributes attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                        const_cast<char*>(query.service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                        const_cast<char*>(query.account.c_str()));
    return attributes;
}

ValuePtr ValueOf(std::span<const std::uint8_t> data) {
    // Copied into libsecret's locked memory, which is wiped when freed.
    return ValuePtr(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                     static_cast<gssize>(data.size()), kContentType));
}

SecretItem* ItemAt(GList* link) {
    return static_cast<SecretItem*>(link->data);
}

// The first found item that can be read without an unlock; none when there
// is none, and then whether a locked one was found.
SecretItem* FirstUnlocked(const ItemList& items, bool& lockedFound) {
    lockedFound = false;
    for (GList* l = items.get(); l; l = l->next) {
        if (!secret_item_get_locked(ItemAt(l))) return ItemAt(l);
        lockedFound = true;
    }
    return nullptr;
}

// Whether every found item may be changed: there is one, and none is locked.
OSStatus AllUnlocked(const ItemList& items) {
    if (!items) return errSecItemNotFound;
    for (GList* l = items.get(); l; l = l->next)
        if (secret_item_get_locked(ItemAt(l))) return errSecInteractionNotAllowed;
    return errSecSuccess;
}

// The session bus address; none when unset or empty. No bus is ever launched
// to stand in for a missing one.
std::optional<std::string> SessionBusAddress() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') return std::nullopt;
    return std::string(address);
}

struct CollectionRef final : KeychainRef {
    GObjectPtr<SecretCollection> collection;
};

} // namespace

struct SecretServiceKeychain::Connection {
    GObjectPtr<GDBusConnection> bus;
    GObjectPtr<SecretService> service;

    SecretService* get() const { return service.get(); }
    void clearPrompt() const { g_object_set_data(G_OBJECT(service.get()), kDismissedKey, nullptr); }

    // Every generic-password item of the service with this service and this
    // account, locked or not.
    OSStatus search(const ItemQuery& query, ItemList& items) const {
        GError* error = nullptr;
        GList* found =
            secret_service_search_sync(get(), GenericSchemaAnyName(), AttributesOf(query).get(),
                                       SECRET_SEARCH_ALL, nullptr, &error);
        if (error) return StatusOf(ErrorPtr(error).get(), get());
        for (GList* l = found; l;) {
            GList* next = l->next;
            if (!IsGenericItem(ItemAt(l))) {
                g_object_unref(l->data);
                found = g_list_delete_link(found, l);
            }
            l = next;
        }
        items.reset(found);
        return errSecSuccess;
    }
};

SecretServiceKeychain::SecretServiceKeychain() {
    static std::once_flag quiet;
    std::call_once(quiet, [] { g_log_set_writer_func(DiscardLog, nullptr, nullptr); });
}

SecretServiceKeychain::~SecretServiceKeychain() = default;

OSStatus SecretServiceKeychain::connect() {
    if (connectStatus_) {
        if (*connectStatus_ == errSecSuccess) connection_->clearPrompt();
        return *connectStatus_;
    }
    connectStatus_ = errSecNotAvailable;
    auto address = SessionBusAddress();
    if (!address || !IsBusText(*address) || LaunchesABus(*address) ||
        !g_dbus_is_supported_address(address->c_str(), nullptr))
        return *connectStatus_;
    auto connection = std::make_unique<Connection>();
    connection->bus.reset(dbus::ConnectToBus(*address, kReachTimeoutMs));
    if (!connection->bus) return *connectStatus_;

    // libsecret talks over the connection that just answered rather than
    // GLib's shared one (a second handshake with the bus, and one that ends
    // the process when the bus goes away); construction only names the
    // service, nothing is sent yet.
    connection->service.reset(static_cast<SecretService*>(
        g_object_new(DismissingServiceType(), "flags", SECRET_SERVICE_NONE, "g-connection",
                     connection->bus.get(), nullptr)));
    if (!ServiceIsRunning(connection->bus.get(),
                          g_dbus_proxy_get_name(G_DBUS_PROXY(connection->get()))))
        return *connectStatus_;

    GError* error = nullptr;
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(connection->get()), kCallTimeoutMs);
    if (!g_initable_init(G_INITABLE(connection->get()), nullptr, &error))
        return *connectStatus_ = StatusOf(ErrorPtr(error).get(), nullptr);

    connection_ = std::move(connection);
    connectStatus_ = errSecSuccess;
    return errSecSuccess;
}

OSStatus SecretServiceKeychain::copyMatchingData(const ItemQuery& query,
                                                 std::optional<Bytes>& data) {
    data.reset();
    ItemList items;
    if (!IsBusQuery(query)) return errSecParam;
    if (OSStatus status = connect()) return status;
    if (OSStatus status = connection_->search(query, items)) return status;
    bool locked = false;
    SecretItem* item = FirstUnlocked(items, locked);
    if (item == nullptr) return locked ? errSecInteractionNotAllowed : errSecItemNotFound;

    GError* error = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &error))
        return StatusOf(ErrorPtr(error).get(), connection_->get());
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return errSecSuccess;
    gsize length = 0;
    const auto* bytes =
        reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
    data.emplace(bytes, bytes + length);
    return errSecSuccess;
}

OSStatus SecretServiceKeychain::copyMatchingAttributes(const ItemQuery& query) {
    ItemList items;
    if (!IsBusQuery(query)) return errSecParam;
    if (OSStatus status = connect()) return status;
    if (OSStatus status = connection_->search(query, items)) return status;
    bool locked = false;
    if (FirstUnlocked(items, locked)) return errSecSuccess;
    return locked ? errSecInteractionNotAllowed : errSecItemNotFound;
}

OSStatus SecretServiceKeychain::add(const ItemQuery& query, std::span<const std::uint8_t> data,
                                    const std::string& label) {
    if (!IsBusText(label)) return errSecParam;
    ItemList items;
    if (!IsBusQuery(query)) return errSecParam;
    if (OSStatus status = connect()) return status;
    if (OSStatus status = connection_->search(query, items)) return status;
    if (items) return errSecDuplicateItem;

    std::unique_ptr<KeychainRef> keychain;
    if (OSStatus status = copyDefault(keychain)) return status;
    SecretCollection* collection = static_cast<CollectionRef&>(*keychain).collection.get();
    if (secret_collection_get_locked(collection)) return errSecInteractionNotAllowed;

    GError* error = nullptr;
    GObjectPtr<SecretItem> item(secret_item_create_sync(
        collection, GenericSchema(), AttributesOf(query).get(), label.c_str(), ValueOf(data).get(),
        SECRET_ITEM_CREATE_NONE, nullptr, &error));
    if (error) return StatusOf(ErrorPtr(error).get(), connection_->get());
    return item ? errSecSuccess : errSecInternalComponent;
}

OSStatus SecretServiceKeychain::update(const ItemQuery& query, const ItemUpdate& changes) {
    if (changes.label && !IsBusText(*changes.label)) return errSecParam;
    ItemList items;
    if (!IsBusQuery(query)) return errSecParam;
    if (OSStatus status = connect()) return status;
    if (OSStatus status = connection_->search(query, items)) return status;
    if (OSStatus status = AllUnlocked(items)) return status;
    ValuePtr value = ValueOf(changes.data);
    for (GList* l = items.get(); l; l = l->next) {
        GError* error = nullptr;
        if (!secret_item_set_secret_sync(ItemAt(l), value.get(), nullptr, &error) ||
            (changes.label &&
             !secret_item_set_label_sync(ItemAt(l), changes.label->c_str(), nullptr, &error)))
            return StatusOf(ErrorPtr(error).get(), connection_->get());
    }
    return errSecSuccess;
}

OSStatus SecretServiceKeychain::remove(const ItemQuery& query) {
    ItemList items;
    if (!IsBusQuery(query)) return errSecParam;
    if (OSStatus status = connect()) return status;
    if (OSStatus status = connection_->search(query, items)) return status;
    if (OSStatus status = AllUnlocked(items)) return status;
    for (GList* l = items.get(); l; l = l->next) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(ItemAt(l), nullptr, &error))
            return StatusOf(ErrorPtr(error).get(), connection_->get());
    }
    return errSecSuccess;
}

OSStatus SecretServiceKeychain::copyDefault(std::unique_ptr<KeychainRef>& keychain) {
    if (OSStatus status = connect()) return status;
    GError* error = nullptr;
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        connection_->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error) return StatusOf(ErrorPtr(error).get(), connection_->get());
    if (!collection) return errSecNoSuchKeychain;
    auto ref = std::make_unique<CollectionRef>();
    ref->collection = std::move(collection);
    keychain = std::move(ref);
    return errSecSuccess;
}

OSStatus SecretServiceKeychain::getStatus(const KeychainRef& keychain, std::uint32_t& status) {
    const auto* ref = dynamic_cast<const CollectionRef*>(&keychain);
    if (ref == nullptr) return errSecParam;
    status = secret_collection_get_locked(ref->collection.get()) ? 0 : kSecUnlockStateStatus;
    return errSecSuccess;
}

} // namespace halvo::keychain::secret_service
