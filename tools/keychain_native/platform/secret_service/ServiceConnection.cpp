#include "ServiceConnection.h"

#include "DismissingService.h"
#include "GenericItems.h"
#include "StatusMapping.h"
#include "dbus/Connection.h"
#include "dbus/Names.h"

#include <mutex>

namespace halvo::keychain::secret_service {

namespace {

GLogWriterOutput DiscardLog(GLogLevelFlags, const GLogField*, gsize, gpointer) {
    return G_LOG_WRITER_HANDLED;
}

bool IsBusQuery(const ItemQuery& query) {
    return IsBusText(query.service) && IsBusText(query.account);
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

OSStatus ServiceConnection::find(const ItemQuery& query, ItemList& items) {
    if (!IsBusQuery(query)) return errSecParam;
    if (OSStatus status = open()) return status;
    // Each collection is searched on its own: a search of the whole service
    // may first ask for a locked collection's password (KeePassXC's "unlock
    // before search"), and a locked collection may hide its items (KeePassXC
    // shows none), so finding nothing while one is locked needs an unlock.
    GError* error = nullptr;
    if (!secret_service_load_collections_sync(service(), nullptr, &error))
        return StatusOf(ErrorPtr(error).get(), service());
    ItemList collections(secret_service_get_collections(service()));
    GList* found = nullptr;
    bool lockedCollection = false;
    for (GList* c = collections.get(); c; c = c->next) {
        auto* collection = static_cast<SecretCollection*>(c->data);
        lockedCollection = lockedCollection || secret_collection_get_locked(collection);
        GList* part = secret_collection_search_sync(collection, GenericSchemaAnyName(),
                                                    AttributesOf(query).get(), SECRET_SEARCH_ALL,
                                                    nullptr, &error);
        if (error) {
            ItemList partial(found);
            return StatusOf(ErrorPtr(error).get(), service());
        }
        found = g_list_concat(found, part);
    }
    for (GList* l = found; l;) {
        GList* next = l->next;
        if (!IsGenericItem(ItemAt(l))) {
            g_object_unref(l->data);
            found = g_list_delete_link(found, l);
        }
        l = next;
    }
    if (!found && lockedCollection) return errSecInteractionNotAllowed;
    items.reset(found);
    return errSecSuccess;
}

OSStatus ServiceConnection::ensureSession() {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        GError* error = nullptr;
        if (secret_service_ensure_session_sync(service(), nullptr, &error)) return errSecSuccess;
        ErrorPtr failed(error);
        if (attempt == kAttempts ||
            !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS))
            return StatusOf(error, service());
    }
}

} // namespace halvo::keychain::secret_service
