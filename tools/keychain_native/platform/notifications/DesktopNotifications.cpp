/*
 * Shows notices through the desktop's notification service and takes them down by the id the
 * service gave. The first show() connects to the session bus and keeps the connection, which later
 * calls and close() share; before that, close() does nothing. Bus calls are synchronous and block
 * the calling thread until a reply or the timeout, and a failure appears only as a missing reply.
 */
#include "DesktopNotifications.h"

#include <algorithm>
#include <gio/gio.h>
#include <limits>

namespace halvo::keychain::notifications {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr std::chrono::milliseconds kReachTimeout{1000};
// The bus may start the notification service for the first notice.
constexpr int kCallTimeoutMs = 3000;
constexpr guchar kUrgencyCritical = 2;

// Null means the call failed, for whatever reason; otherwise the caller owns the reply and must
// unref it. Floating parameters are consumed by the call, so callers never free them. A null
// replyType accepts a reply of any type.
GVariant* Call(GDBusConnection* bus, const char* method, GVariant* parameters,
               const char* replyType) {
    return g_dbus_connection_call_sync(bus, kName, kPath, kName, method, parameters,
                                       replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
}

// A service that reads the body as markup would otherwise take a reason's
// "<" or "&" for markup of its own.
bool ReadsMarkup(GDBusConnection* bus) {
    GVariant* reply = Call(bus, "GetCapabilities", nullptr, "(as)");
    if (reply == nullptr) return false;
    GVariant* capabilities = g_variant_get_child_value(reply, 0);
    bool markup = false;
    GVariantIter iter;
    g_variant_iter_init(&iter, capabilities);
    const gchar* capability = nullptr;
    // "&s" lends a pointer into the variant, so nothing is freed per entry, but the string is
    // valid only until the unref below.
    while (g_variant_iter_next(&iter, "&s", &capability))
        markup = markup || g_strcmp0(capability, "body-markup") == 0;
    g_variant_unref(capabilities);
    g_variant_unref(reply);
    return markup;
}

} // namespace

DesktopNotifications::~DesktopNotifications() = default;

std::optional<std::uint32_t> DesktopNotifications::show(const Notice& notice) {
    // A failed connection leaves bus_ empty, so the next notice tries again.
    if (!bus_) {
        bus_ = halvo::dbus::ConnectToSessionBus(kReachTimeout);
        if (!bus_) return std::nullopt;
    }
    // Both branches allocate with GLib, so a single g_free() serves either.
    gchar* body = ReadsMarkup(bus_.get()) ? g_markup_escape_text(notice.body.c_str(), -1)
                                          : g_strdup(notice.body.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Shown even where the person silenced notifications: it is the only
    // place that says what a touch approves.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(kUrgencyCritical));
    // In this protocol 0 means never expire and -1 leaves the time to the service, so the lower
    // bound is 1: a count of 0 or -5 becomes 1, and 3000000000 becomes 2147483647.
    const auto expires = static_cast<gint32>(std::clamp<std::int64_t>(
        notice.expiresAfter.count(), 1, std::numeric_limits<gint32>::max()));
    // The id 0 asks for a new notice instead of replacing one. g_variant_new() copies the strings
    // and ends the hints builder, so only body is left to free.
    GVariant* reply = Call(bus_.get(), "Notify",
                           g_variant_new("(susss@asa{sv}i)", notice.appName.c_str(), 0u, "",
                                         notice.summary.c_str(), body,
                                         g_variant_new_strv(nullptr, 0), &hints, expires),
                           "(u)");
    g_free(body);
    if (reply == nullptr) return std::nullopt;
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return id;
}

void DesktopNotifications::close(std::uint32_t id) {
    if (!bus_) return;
    if (GVariant* reply = Call(bus_.get(), "CloseNotification", g_variant_new("(u)", id), nullptr))
        g_variant_unref(reply);
}

} // namespace halvo::keychain::notifications
