#include "GenericItems.h"

#include <string_view>

namespace halvo::keychain::secret_service {

namespace {

constexpr const char* kContentType = "application/octet-stream";
constexpr const char* kGenericSchemaName = "org.freedesktop.Secret.Generic";

SecretSchema MakeGenericSchema(SecretSchemaFlags flags) {
    SecretSchema s{};
    s.name = kGenericSchemaName;
    s.flags = flags;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
}

} // namespace

const SecretSchema* GenericSchema() {
    static const SecretSchema schema = MakeGenericSchema(SECRET_SCHEMA_NONE);
    return &schema;
}

const SecretSchema* GenericSchemaAnyName() {
    static const SecretSchema schema = MakeGenericSchema(SECRET_SCHEMA_DONT_MATCH_NAME);
    return &schema;
}

bool IsGenericItem(SecretItem* item) {
    StringPtr name(secret_item_get_schema_name(item));
    return name == nullptr || *name == '\0' || std::string_view(name.get()) == kGenericSchemaName;
}

HashTablePtr AttributesOf(const ItemQuery& query) {
    HashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                        const_cast<char*>(query.service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                        const_cast<char*>(query.account.c_str()));
    return attributes;
}

ValuePtr ValueOf(std::span<const std::uint8_t> data) {
    return ValuePtr(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                     static_cast<gssize>(data.size()), kContentType));
}

SecretItem* FirstUnlocked(const ItemList& items, bool& lockedFound) {
    lockedFound = false;
    for (GList* l = items.get(); l; l = l->next) {
        if (!secret_item_get_locked(ItemAt(l))) return ItemAt(l);
        lockedFound = true;
    }
    return nullptr;
}

} // namespace halvo::keychain::secret_service
