#include "ServiceConnection.h"

#include "CallGroup.h"
#include "DismissingService.h"
#include "StatusMapping.h"
#include "dbus/Connection.h"
#include "dbus/Names.h"

#include <mutex>
#include <utility>
#include <vector>

namespace halvo::keychain::secret_service {

namespace {

GLogWriterOutput DiscardLog(GLogLevelFlags, const GLogField*, gsize, gpointer) {
    return G_LOG_WRITER_HANDLED;
}

bool IsBusQuery(const ItemQuery& query) {
    return IsBusText(query.service) && IsBusText(query.account);
}

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";

// A collection's search: whether it is locked, the items it found, and the
// properties of each.
struct CollectionSearch {
    std::string path;
    const Answer* locked = nullptr;
    const Answer* found = nullptr;
    std::vector<std::pair<std::string, const Answer*>> items;
};

// The properties of each item a collection's search found, asked for as soon
// as it answers.
void ReadFound(CallGroup& calls, CollectionSearch& collection, const Answer& found) {
    if (!found.value) return;
    VariantPtr matched(g_variant_get_child_value(found.value.get(), 0));
    for (std::size_t i = 0; i < g_variant_n_children(matched.get()); ++i) {
        const gchar* path = nullptr;
        g_variant_get_child(matched.get(), i, "&o", &path);
        collection.items.emplace_back(path, &calls.call(path, kProperties, "GetAll",
                                                        g_variant_new("(s)", kItemInterface),
                                                        G_VARIANT_TYPE("(a{sv})")));
    }
}

// A collection or item whose properties could not be read is gone, as
// libsecret took it, unless the service itself is.
OSStatus GoneStatus(const GError* error, SecretService* service) {
    OSStatus status = StatusOf(error, service);
    return status == errSecNotAvailable ? status : errSecItemNotFound;
}

} // namespace

bool IsBusText(const std::string& text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

ServiceConnection::ServiceConnection() {
    static std::once_flag quiet;
    std::call_once(quiet, [] { g_log_set_writer_func(DiscardLog, nullptr, nullptr); });
}

OSStatus ServiceConnection::open() {
    if (status_) {
        if (*status_ == errSecSuccess) ForgetDismissedPrompt(service());
        return *status_;
    }
    status_ = reach();
    return *status_;
}

OSStatus ServiceConnection::reach() {
    // Released, never closed: libsecret's objects may outlive this one.
    GObjectPtr<GDBusConnection> bus(
        halvo::dbus::ConnectToSessionBus(std::chrono::milliseconds(kReachTimeoutMs)).release());
    if (!bus) return errSecNotAvailable;

    // libsecret talks over the connection that just answered rather than
    // GLib's shared one (a second handshake with the bus, and one that ends
    // the process when the bus goes away); construction only names the
    // service, nothing is sent yet.
    GObjectPtr<SecretService> service(static_cast<SecretService*>(
        g_object_new(DismissingServiceType(), "flags", SECRET_SERVICE_NONE, "g-connection",
                     bus.get(), nullptr)));
    // Asking never starts the service: a bus may activate one on demand and
    // keep the caller waiting for it.
    if (!halvo::dbus::NameHasOwner(bus.get(), g_dbus_proxy_get_name(G_DBUS_PROXY(service.get())),
                                   std::chrono::milliseconds(kReachTimeoutMs)))
        return errSecNotAvailable;

    GError* error = nullptr;
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service.get()), kCallTimeoutMs);
    if (!g_initable_init(G_INITABLE(service.get()), nullptr, &error))
        return StatusOf(ErrorPtr(error).get(), nullptr);

    bus_ = std::move(bus);
    service_ = std::move(service);
    return errSecSuccess;
}

OSStatus ServiceConnection::find(const ItemQuery& query, FoundItems& items, Session session) {
    items.clear();
    sessionOpened_.reset();
    if (!IsBusQuery(query)) return errSecParam;
    if (OSStatus status = open()) return status;
    // Each collection is searched on its own: a search of the whole service
    // may first ask for a locked collection's password (KeePassXC's "unlock
    // before search"), and a locked collection may hide its items (KeePassXC
    // shows none), so finding nothing while one is locked needs an unlock.
    VariantPtr paths(g_dbus_proxy_get_cached_property(G_DBUS_PROXY(service()), "Collections"));
    if (!paths || !g_variant_is_of_type(paths.get(), G_VARIANT_TYPE("ao")))
        return errSecInternalComponent;
    std::vector<CollectionSearch> collections(g_variant_n_children(paths.get()));
    CallGroup calls(service());
    VariantPtr attributes(g_variant_ref_sink(SearchAttributesOf(query)));
    for (std::size_t i = 0; i < collections.size(); ++i) {
        CollectionSearch& collection = collections[i];
        const gchar* at = nullptr;
        g_variant_get_child(paths.get(), i, "&o", &at);
        collection.path = at;
        collection.locked = &calls.call(collection.path.c_str(), kProperties, "Get",
                                        g_variant_new("(ss)", kCollectionInterface, "Locked"),
                                        G_VARIANT_TYPE("(v)"));
        collection.found = &calls.call(
            collection.path.c_str(), kCollectionInterface, "SearchItems",
            g_variant_new("(@a{ss})", attributes.get()), G_VARIANT_TYPE("(ao)"),
            [&calls, &collection](const Answer& found) { ReadFound(calls, collection, found); });
    }
    // Sent after the searches, so that the key is made while the service searches.
    const Answer* opened = session == Session::Alongside ? &calls.openSession() : nullptr;
    calls.wait();
    if (opened) sessionOpened_.emplace(opened->error ? g_error_copy(opened->error.get()) : nullptr);

    bool lockedCollection = false;
    for (const CollectionSearch& collection : collections) {
        if (collection.locked->error) return GoneStatus(collection.locked->error.get(), service());
        VariantPtr boxed(g_variant_get_child_value(collection.locked->value.get(), 0));
        VariantPtr locked(g_variant_get_variant(boxed.get()));
        lockedCollection =
            lockedCollection || (g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN) &&
                                 g_variant_get_boolean(locked.get()));
    }
    for (const CollectionSearch& collection : collections) {
        if (collection.found->error) return StatusOf(collection.found->error.get(), service());
        for (const auto& [path, read] : collection.items) {
            if (read->error) return GoneStatus(read->error.get(), service());
            VariantPtr properties(g_variant_get_child_value(read->value.get(), 0));
            if (IsGenericItem(properties.get()))
                items.push_back({path, IsLockedItem(properties.get())});
        }
    }
    if (items.empty() && lockedCollection) return errSecInteractionNotAllowed;
    return errSecSuccess;
}

OSStatus ServiceConnection::ensureSession() {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        ErrorPtr failed;
        if (attempt == 1 && sessionOpened_) {
            failed = std::move(*sessionOpened_);
        } else {
            GError* error = nullptr;
            secret_service_ensure_session_sync(service(), nullptr, &error);
            failed.reset(error);
        }
        sessionOpened_.reset();
        if (!failed) return errSecSuccess;
        if (attempt == kAttempts ||
            !g_error_matches(failed.get(), G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS))
            return StatusOf(failed.get(), service());
    }
}

} // namespace halvo::keychain::secret_service
