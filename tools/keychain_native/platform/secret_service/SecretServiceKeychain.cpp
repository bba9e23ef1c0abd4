#include "SecretServiceKeychain.h"

#include "GenericItems.h"
#include "GlibOwnership.h"
#include "ServiceConnection.h"
#include "StatusMapping.h"

namespace halvo::keychain::secret_service {

SecretServiceKeychain::SecretServiceKeychain()
    : connection_(std::make_unique<ServiceConnection>()) {}

SecretServiceKeychain::~SecretServiceKeychain() = default;

OSStatus SecretServiceKeychain::copyMatchingData(const ItemQuery& query,
                                                 std::optional<Bytes>& data) {
    data.reset();
    FoundItems items;
    if (OSStatus status = connection_->find(query, items, ServiceConnection::Session::Alongside))
        return status;
    bool locked = false;
    const FoundItem* item = FirstUnlocked(items, locked);
    if (item == nullptr) return NoUnlockedItem(locked);

    if (OSStatus status = connection_->ensureSession()) return status;
    GError* error = nullptr;
    ValuePtr value(secret_service_get_secret_for_dbus_path_sync(
        connection_->service(), item->path.c_str(), nullptr, &error));
    if (error) return StatusOf(ErrorPtr(error).get(), connection_->service());
    // The service leaves out an item that was locked after the search.
    if (!value) return errSecInteractionNotAllowed;
    gsize length = 0;
    const auto* bytes =
        reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
    data.emplace(bytes, bytes + length);
    return errSecSuccess;
}

OSStatus SecretServiceKeychain::copyMatchingAttributes(const ItemQuery& query) {
    FoundItems items;
    if (OSStatus status = connection_->find(query, items)) return status;
    bool locked = false;
    if (FirstUnlocked(items, locked)) return errSecSuccess;
    return NoUnlockedItem(locked);
}

OSStatus SecretServiceKeychain::add(const ItemQuery& query, std::span<const std::uint8_t> data,
                                    const std::string& label) {
    if (!IsBusText(label)) return errSecParam;
    FoundItems items;
    if (OSStatus status = connection_->find(query, items, ServiceConnection::Session::Alongside))
        return status;
    if (!items.empty()) return errSecDuplicateItem;

    std::string collection;
    bool locked = false;
    if (OSStatus status = connection_->defaultCollection(collection, locked)) return status;
    if (locked) return errSecInteractionNotAllowed;
    if (OSStatus status = connection_->ensureSession()) return status;

    GError* error = nullptr;
    StringPtr item(secret_service_create_item_dbus_path_sync(
        connection_->service(), collection.c_str(), NewItemProperties(query, label).get(),
        ValueOf(data).get(), SECRET_ITEM_CREATE_NONE, nullptr, &error));
    if (error) return StatusOf(ErrorPtr(error).get(), connection_->service());
    return item ? errSecSuccess : errSecInternalComponent;
}

OSStatus SecretServiceKeychain::update(const ItemQuery& query, const ItemUpdate& changes) {
    if (changes.label && !IsBusText(*changes.label)) return errSecParam;
    FoundItems items;
    if (OSStatus status = connection_->find(query, items, ServiceConnection::Session::Alongside))
        return status;
    if (OSStatus status = AllUnlocked(items)) return status;
    if (OSStatus status = connection_->ensureSession()) return status;
    ValuePtr value = ValueOf(changes.data);
    for (const FoundItem& found : items) {
        GError* error = nullptr;
        GObjectPtr<SecretItem> item(secret_item_new_for_dbus_path_sync(
            connection_->service(), found.path.c_str(), SECRET_ITEM_NONE, nullptr, &error));
        if (!item || !secret_item_set_secret_sync(item.get(), value.get(), nullptr, &error) ||
            (changes.label &&
             !secret_item_set_label_sync(item.get(), changes.label->c_str(), nullptr, &error)))
            return StatusOf(ErrorPtr(error).get(), connection_->service());
    }
    return errSecSuccess;
}

OSStatus SecretServiceKeychain::remove(const ItemQuery& query) {
    FoundItems items;
    if (OSStatus status = connection_->find(query, items)) return status;
    if (OSStatus status = AllUnlocked(items)) return status;
    for (const FoundItem& item : items) {
        GError* error = nullptr;
        if (!secret_service_delete_item_dbus_path_sync(connection_->service(), item.path.c_str(),
                                                       nullptr, &error))
            return StatusOf(ErrorPtr(error).get(), connection_->service());
    }
    return errSecSuccess;
}

OSStatus SecretServiceKeychain::defaultKeychainStatus(bool& unlocked) {
    std::string collection;
    bool locked = false;
    if (OSStatus status = connection_->defaultCollection(collection, locked)) return status;
    unlocked = !locked;
    return errSecSuccess;
}

} // namespace halvo::keychain::secret_service
