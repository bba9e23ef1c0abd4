#include "SecretServiceKeychain.h"

#include "GenericItems.h"
#include "GlibOwnership.h"
#include "ServiceConnection.h"
#include "StatusMapping.h"

namespace halvo::keychain::secret_service {

namespace {

// The login keychain: the collection behind the alias "default".
OSStatus DefaultCollection(ServiceConnection& connection,
                           GObjectPtr<SecretCollection>& collection) {
    if (OSStatus status = connection.open()) return status;
    GError* error = nullptr;
    collection.reset(secret_collection_for_alias_sync(
        connection.service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error) return StatusOf(ErrorPtr(error).get(), connection.service());
    if (!collection) return errSecNoSuchKeychain;
    return errSecSuccess;
}

} // namespace

SecretServiceKeychain::SecretServiceKeychain()
    : connection_(std::make_unique<ServiceConnection>()) {}

SecretServiceKeychain::~SecretServiceKeychain() = default;

OSStatus SecretServiceKeychain::copyMatchingData(const ItemQuery& query,
                                                 std::optional<Bytes>& data) {
    data.reset();
    ItemList items;
    if (OSStatus status = connection_->find(query, items)) return status;
    bool locked = false;
    SecretItem* item = FirstUnlocked(items, locked);
    if (item == nullptr) return NoUnlockedItem(locked);

    if (OSStatus status = connection_->ensureSession()) return status;
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &error))
        return StatusOf(ErrorPtr(error).get(), connection_->service());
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
    if (OSStatus status = connection_->find(query, items)) return status;
    bool locked = false;
    if (FirstUnlocked(items, locked)) return errSecSuccess;
    return NoUnlockedItem(locked);
}

OSStatus SecretServiceKeychain::add(const ItemQuery& query, std::span<const std::uint8_t> data,
                                    const std::string& label) {
    if (!IsBusText(label)) return errSecParam;
    ItemList items;
    if (OSStatus status = connection_->find(query, items)) return status;
    if (items) return errSecDuplicateItem;

    GObjectPtr<SecretCollection> collection;
    if (OSStatus status = DefaultCollection(*connection_, collection)) return status;
    if (secret_collection_get_locked(collection.get())) return errSecInteractionNotAllowed;
    if (OSStatus status = connection_->ensureSession()) return status;

    GError* error = nullptr;
    GObjectPtr<SecretItem> item(secret_item_create_sync(
        collection.get(), GenericSchema(), AttributesOf(query).get(), label.c_str(),
        ValueOf(data).get(), SECRET_ITEM_CREATE_NONE, nullptr, &error));
    if (error) return StatusOf(ErrorPtr(error).get(), connection_->service());
    return item ? errSecSuccess : errSecInternalComponent;
}

OSStatus SecretServiceKeychain::update(const ItemQuery& query, const ItemUpdate& changes) {
    if (changes.label && !IsBusText(*changes.label)) return errSecParam;
    ItemList items;
    if (OSStatus status = connection_->find(query, items)) return status;
    if (OSStatus status = AllUnlocked(items.get())) return status;
    if (OSStatus status = connection_->ensureSession()) return status;
    ValuePtr value = ValueOf(changes.data);
    for (GList* l = items.get(); l; l = l->next) {
        GError* error = nullptr;
        if (!secret_item_set_secret_sync(ItemAt(l), value.get(), nullptr, &error) ||
            (changes.label &&
             !secret_item_set_label_sync(ItemAt(l), changes.label->c_str(), nullptr, &error)))
            return StatusOf(ErrorPtr(error).get(), connection_->service());
    }
    return errSecSuccess;
}

OSStatus SecretServiceKeychain::remove(const ItemQuery& query) {
    ItemList items;
    if (OSStatus status = connection_->find(query, items)) return status;
    if (OSStatus status = AllUnlocked(items.get())) return status;
    for (GList* l = items.get(); l; l = l->next) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(ItemAt(l), nullptr, &error))
            return StatusOf(ErrorPtr(error).get(), connection_->service());
    }
    return errSecSuccess;
}

OSStatus SecretServiceKeychain::defaultKeychainStatus(bool& unlocked) {
    GObjectPtr<SecretCollection> collection;
    if (OSStatus status = DefaultCollection(*connection_, collection)) return status;
    unlocked = !secret_collection_get_locked(collection.get());
    return errSecSuccess;
}

} // namespace halvo::keychain::secret_service
