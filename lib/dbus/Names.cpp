/*
 * Asks the message bus about names by blocking calls to its own org.freedesktop.DBus object. The
 * queries share one helper, which fixes the destination, passes the expected reply type so that
 * GLib turns a reply of another shape into an error, and drops that error. A query therefore sees
 * either a reply it must unref or null, and maps null to false or to no value, so a refusal and a
 * timeout look alike to callers.
 */
#include "Names.h"

#include "PrivateContext.h"

#include <gio/gio.h>

namespace halvo::dbus {

GVariant* AskBus(GDBusConnection* bus, const char* method, GVariant* parameters,
                 const GVariantType* replyType, std::chrono::milliseconds timeout) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, parameters, replyType,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                       static_cast<int>(Milliseconds(timeout)), nullptr, nullptr);
}

bool NameHasOwner(GDBusConnection* bus, const std::string& name,
                  std::chrono::milliseconds timeout) {
    GVariant* reply = AskBus(bus, "NameHasOwner", g_variant_new("(s)", name.c_str()),
                             G_VARIANT_TYPE("(b)"), timeout);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

std::optional<std::string> NameOwner(GDBusConnection* bus, const std::string& name,
                                     std::chrono::milliseconds timeout) {
    GVariant* reply = AskBus(bus, "GetNameOwner", g_variant_new("(s)", name.c_str()),
                             G_VARIANT_TYPE("(s)"), timeout);
    // The bus answers GetNameOwner with an error when nobody owns the name, so that ordinary case
    // arrives here as null too.
    if (reply == nullptr) return std::nullopt;
    const gchar* owner = nullptr;
    // "&s" borrows the string from the reply instead of copying it, so `unique` has to be filled
    // before the unref.
    g_variant_get(reply, "(&s)", &owner);
    std::string unique = owner;
    g_variant_unref(reply);
    return unique;
}

bool IsActivatable(GDBusConnection* bus, const std::string& name,
                   std::chrono::milliseconds timeout) {
    GVariant* reply = AskBus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), timeout);
    if (reply == nullptr) return false;
    // The child comes with a reference of its own, hence the two unrefs at the end; `one` below
    // points into its data and is good only until then.
    GVariant* names = g_variant_get_child_value(reply, 0);
    bool found = false;
    for (gsize i = 0; !found && i < g_variant_n_children(names); ++i) {
        const gchar* one = nullptr;
        g_variant_get_child(names, i, "&s", &one);
        found = name == one;
    }
    g_variant_unref(names);
    g_variant_unref(reply);
    return found;
}

} // namespace halvo::dbus
