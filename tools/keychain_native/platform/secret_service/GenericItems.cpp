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

bool IsGenericItem(GVariant* properties) {
    VariantPtr attributes(
        g_variant_lookup_value(properties, "Attributes", G_VARIANT_TYPE("a{ss}")));
    const gchar* name = nullptr;
    if (!attributes || !g_variant_lookup(attributes.get(), "xdg:schema", "&s", &name)) return true;
    return *name == '\0' || std::string_view(name) == kGenericSchemaName;
}

bool IsLockedItem(GVariant* properties) {
    gboolean locked = FALSE;
    return g_variant_lookup(properties, "Locked", "b", &locked) && locked;
}

HashTablePtr AttributesOf(const ItemQuery& query) {
    HashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                        const_cast<char*>(query.service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                        const_cast<char*>(query.account.c_str()));
    return attributes;
}

GVariant* SearchAttributesOf(const ItemQuery& query) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "service", query.service.c_str());
    g_variant_builder_add(&builder, "{ss}", "account", query.account.c_str());
    return g_variant_builder_end(&builder);
}

ValuePtr ValueOf(std::span<const std::uint8_t> data) {
    return ValuePtr(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                     static_cast<gssize>(data.size()), kContentType));
}

const FoundItem* FirstUnlocked(const FoundItems& items, bool& lockedFound) {
    lockedFound = false;
    for (const FoundItem& item : items) {
        if (!item.locked) return &item;
        lockedFound = true;
    }
    return nullptr;
}

} // namespace halvo::keychain::secret_service
