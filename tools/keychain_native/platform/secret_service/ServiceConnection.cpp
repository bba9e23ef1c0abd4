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
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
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

// The value a Properties.Get answered, none when it failed.
VariantPtr PropertyOf(const Answer& answer) {
    if (!answer.value) return nullptr;
    VariantPtr boxed(g_variant_get_child_value(answer.value.get(), 0));
    return VariantPtr(g_variant_get_variant(boxed.get()));
}

bool IsTrue(const VariantPtr& value) {
    return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
           g_variant_get_boolean(value.get());
}

const Answer& AskLocked(CallGroup& calls, const char* collection) {
    return calls.call(collection, kProperties, "Get",
                      g_variant_new("(ss)", kCollectionInterface, "Locked"), G_VARIANT_TYPE("(v)"));
}

VariantPtr CollectionsOf(const Answer& listed) {
    VariantPtr paths = PropertyOf(listed);
    if (!paths || !g_variant_is_of_type(paths.get(), G_VARIANT_TYPE("ao"))) return nullptr;
    return paths;
}

// A query's search, each call asked for as soon as what it needs has come.
struct Search {
    CallGroup& calls;
    GVariant* attributes;
    bool withSession;
    std::vector<CollectionSearch> collections;
    const Answer* opened = nullptr;
};

// Whether each listed collection is locked, its search, and the session
// after them: the broker makes its key while the service searches, and the
// service makes its own while the broker asks for the found items.
void SearchEach(Search& search, const Answer& listed) {
    VariantPtr paths = CollectionsOf(listed);
    if (!paths) return;
    search.collections.resize(g_variant_n_children(paths.get()));
    for (std::size_t i = 0; i < search.collections.size(); ++i) {
        CollectionSearch& collection = search.collections[i];
        const gchar* path = nullptr;
        g_variant_get_child(paths.get(), i, "&o", &path);
        collection.path = path;
        CallGroup& calls = search.calls;
        collection.locked = &AskLocked(calls, path);
        collection.found = &calls.call(
            path, kCollectionInterface, "SearchItems", g_variant_new("(@a{ss})", search.attributes),
            G_VARIANT_TYPE("(ao)"),
            [&calls, &collection](const Answer& found) { ReadFound(calls, collection, found); });
    }
    if (search.withSession) search.opened = &search.calls.openSession();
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
    // service, nothing is sent yet. The proxy does without signals and the
    // service's properties, which nothing the broker waits for (the
    // collections are read with each search), and never starts the service.
    GObjectPtr<SecretService> service(static_cast<SecretService*>(g_object_new(
        DismissingServiceType(), "flags", SECRET_SERVICE_NONE, "g-connection", bus.get(), "g-flags",
        G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS |
            G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START,
        nullptr)));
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
    CallGroup calls(service());
    VariantPtr attributes(g_variant_ref_sink(SearchAttributesOf(query)));
    Search search{calls, attributes.get(), session == Session::Alongside, {}};
    const Answer& listed =
        calls.call(g_dbus_proxy_get_object_path(G_DBUS_PROXY(service())), kProperties, "Get",
                   g_variant_new("(ss)", kServiceInterface, "Collections"), G_VARIANT_TYPE("(v)"),
                   [&search](const Answer& answer) { SearchEach(search, answer); });
    calls.wait();
    if (const Answer* opened = search.opened)
        sessionOpened_.emplace(opened->error ? g_error_copy(opened->error.get()) : nullptr);

    if (listed.error && StatusOf(listed.error.get(), service()) == errSecNotAvailable)
        return errSecNotAvailable;
    if (!CollectionsOf(listed)) return errSecInternalComponent;
    const std::vector<CollectionSearch>& collections = search.collections;
    bool lockedCollection = false;
    for (const CollectionSearch& collection : collections) {
        if (collection.locked->error) return GoneStatus(collection.locked->error.get(), service());
        lockedCollection = lockedCollection || IsTrue(PropertyOf(*collection.locked));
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

OSStatus ServiceConnection::defaultCollection(std::string& path, bool& locked) {
    if (OSStatus status = open()) return status;
    GError* error = nullptr;
    StringPtr alias(secret_service_read_alias_dbus_path_sync(service(), SECRET_COLLECTION_DEFAULT,
                                                             nullptr, &error));
    if (error) return StatusOf(ErrorPtr(error).get(), service());
    if (!alias) return errSecNoSuchKeychain;
    CallGroup calls(service());
    const Answer& read = AskLocked(calls, alias.get());
    calls.wait();
    if (read.error) return GoneStatus(read.error.get(), service());
    path = alias.get();
    locked = IsTrue(PropertyOf(read));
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
