/*
 * Translates GLib errors and search results into keychain statuses. StatusOf classifies a failed
 * call, looking for a dismissed prompt first and for transport trouble last, while NoUnlockedItem
 * and AllUnlocked judge what a search found.
 */
#include "StatusMapping.h"

#include "DismissingService.h"
#include "GlibOwnership.h"

#include <string_view>

namespace halvo::keychain::secret_service {

namespace {

bool RemoteErrorIs(const GError* error, std::string_view name) {
    // GDBus returns the remote name as a newly allocated string, or null when the error carries
    // none, so it is held in an owner and null counts as no match.
    StringPtr remote(g_dbus_error_get_remote_error(error));
    return remote != nullptr && name == remote.get();
}

} // namespace

OSStatus StatusOf(const GError* error, SecretService* service) {
    // Asked before the null check: a dismissed prompt decides the status even when the call left
    // no error.
    if (service && PromptWasDismissed(service)) return errSecInteractionNotAllowed;
    if (error == nullptr) return errSecInternalComponent;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
        RemoteErrorIs(error, "org.freedesktop.Secret.Error.IsLocked"))
        return errSecInteractionNotAllowed;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
        RemoteErrorIs(error, "org.freedesktop.Secret.Error.NoSuchObject") ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
        return errSecItemNotFound;
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_NO_NETWORK:
            return errSecNotAvailable;
        default:
            break;
        }
    }
    // Transport failures; an error the service itself sent is none of them.
    if (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_DBUS_ERROR)
        return errSecNotAvailable;
    // D-Bus codes the switch does not list also end here.
    return errSecInternalComponent;
}

OSStatus NoUnlockedItem(bool lockedFound) {
    return lockedFound ? errSecInteractionNotAllowed : errSecItemNotFound;
}

OSStatus AllUnlocked(const FoundItems& items) {
    if (items.empty()) return errSecItemNotFound;
    // One locked item is enough: two unlocked and one locked give errSecInteractionNotAllowed.
    for (const FoundItem& item : items)
        if (item.locked) return errSecInteractionNotAllowed;
    return errSecSuccess;
}

} // namespace halvo::keychain::secret_service
