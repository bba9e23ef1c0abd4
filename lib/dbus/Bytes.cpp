/*
 * Converts between GLib byte array variants and spans. WipingCopyAt relies on BytesAt to find the
 * member, and BytesAt on BytesOf to check its type, so the views handed out point into the variant
 * itself.
 */
#include "Bytes.h"

#include <glib.h>

namespace halvo::dbus {

GVariant* ByteArray(std::span<const std::uint8_t> bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

std::optional<std::span<const std::uint8_t>> BytesOf(GVariant* value) {
    if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING))
        return std::nullopt;
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(value, &size, 1);
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size);
}

std::optional<std::span<const std::uint8_t>> BytesAt(GVariant* tuple, std::size_t index) {
    if (tuple == nullptr || !g_variant_is_of_type(tuple, G_VARIANT_TYPE_TUPLE) ||
        index >= g_variant_n_children(tuple))
        return std::nullopt;
    // This returns a reference of its own, which has to be dropped whether or not the member is a
    // byte array.
    GVariant* member = g_variant_get_child_value(tuple, index);
    auto bytes = BytesOf(member);
    // The tuple holds its member's data.
    g_variant_unref(member);
    return bytes;
}

memory::Bytes WipingCopyAt(GVariant* tuple, std::size_t index) {
    auto bytes = BytesAt(tuple, index);
    // A missing member and an empty array look the same to the caller; BytesAt tells them apart.
    if (!bytes) return {};
    return memory::Bytes(bytes->begin(), bytes->end());
}

} // namespace halvo::dbus
