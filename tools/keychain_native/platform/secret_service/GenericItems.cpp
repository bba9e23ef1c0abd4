#include "GenericItems.h"

#include <string_view>

namespace halvo::keychain::secret_service {

namespace {

constexpr const char* kContentType = "application/octet-stream";
constexpr const char* kGenericSchemaName = "org.freedesktop.Secret.Generic";

GVariant* AttributesOf(const ItemQuery& query, const char* schemaName) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "service", query.service.c_str());
    g_variant_builder_add(&builder, "{ss}", "account", query.account.c_str());
    if (schemaName) g_variant_builder_add(&builder, "{ss}", "xdg:schema", schemaName);
    return g_variant_builder_end(&builder);
}

void ReleaseVariant(gpointer value) {
    g_variant_unref(static_cast<GVariant*>(value));
}

} // namespace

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

GVariant* SearchAttributesOf(const ItemQuery& query) {
    return AttributesOf(query, nullptr);
}

HashTablePtr NewItemProperties(const ItemQuery& query, const std::string& label) {
    HashTablePtr properties(
        g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, ReleaseVariant));
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(label.c_str())));
    g_hash_table_insert(properties.get(),
                        const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(AttributesOf(query, kGenericSchemaName)));
    return properties;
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
