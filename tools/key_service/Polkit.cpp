/*
 * Asks polkit over D-Bus to have a caller's own authentication agent confirm an action, and turns
 * the answer into a verdict. An Authorization sends one CheckAuthorization under its own
 * cancellation id and waits for the reply up to a deadline; that id is what later lets the check,
 * and the dialog with it, be withdrawn. Anything short of a clear yes ends in a verdict other than
 * Confirmed.
 */
#include "Polkit.h"

#include "dbus/Names.h"
#include "key_service/Protocol.h"

#include <atomic>
#include <gio/gio.h>

namespace halvo::key_service::polkit {

namespace {

constexpr const char* kAuthority = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 kAllowUserInteraction = 1;
constexpr std::chrono::milliseconds kBusTimeout{5000};

std::string NextCancellationId() {
    // Atomic, as checks may be made on several threads; ids run "halvo-0", "halvo-1" and so on
    // within the process.
    static std::atomic<unsigned> next{0};
    return "halvo-" + std::to_string(next.fetch_add(1));
}

bool IsDismissed(GVariant* details) {
    const gchar* dismissed = nullptr;
    // "&s" borrows the string from `details`, so nothing is freed and it must not outlive them.
    return g_variant_lookup(details, "polkit.dismissed", "&s", &dismissed) &&
           g_strcmp0(dismissed, "true") == 0;
}

void CancelCheck(GDBusConnection* bus, const std::string& id) {
    // Only the connection that asked may cancel its check.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kAuthority, kAuthorityPath, kAuthorityInterface, "CancelCheckAuthorization",
        g_variant_new("(s)", id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
}

} // namespace

bool Available(GDBusConnection* bus) {
    return dbus::NameHasOwner(bus, kAuthority, kBusTimeout) ||
           dbus::IsActivatable(bus, kAuthority, kBusTimeout);
}

// The callback captures a copy of the id, taken from cancellationId_, which is declared before
// call_ and therefore already set.
Authorization::Authorization(GDBusConnection* bus)
    : bus_(bus), cancellationId_(NextCancellationId()),
      call_([id = cancellationId_](GDBusConnection* on) { CancelCheck(on, id); }) {}

Confirmation::Verdict Authorization::run(const Caller& caller, const std::string& reason,
                                         std::chrono::milliseconds deadline) {
    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "name",
                          g_variant_new_string(caller.info.busName.c_str()));
    GVariantBuilder shown;
    g_variant_builder_init(&shown, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&shown, "{ss}", "reason", reason.c_str());
    // Passing the builders here also ends them, so they need no clearing.
    GVariant* parameters =
        g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, protocol::kAction, &shown,
                      kAllowUserInteraction, cancellationId_.c_str());

    dbus::Reply reply = call_.run(bus_,
                                  {kAuthority, kAuthorityPath, kAuthorityInterface,
                                   "CheckAuthorization", parameters, G_VARIANT_TYPE("((bba{ss}))")},
                                  deadline);
    // Checked before the reply, so that a cancel beats an answer that has already arrived.
    if (call_.cancelled()) return Verdict::Cancelled;
    if (reply.value == nullptr) {
        if (reply.timedOut()) {
            // The agent's dialog goes with the check.
            CancelCheck(bus_, cancellationId_);
            return Verdict::TimedOut;
        }
        // Only a missing polkit counts as unavailable; other errors are a refusal.
        bool noService = g_error_matches(reply.error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         g_error_matches(reply.error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        return noService ? Verdict::Unavailable : Verdict::Refused;
    }
    gboolean authorized = FALSE, challenge = FALSE;
    GVariant* details = nullptr;
    // "b" writes a gboolean, which is wider than a bool, and "@" returns a reference that has to
    // be released.
    g_variant_get(reply.value, "((bb@a{ss}))", &authorized, &challenge, &details);
    bool dismissed = IsDismissed(details);
    g_variant_unref(details);
    if (authorized) return Verdict::Confirmed;
    return dismissed ? Verdict::Dismissed : Verdict::Refused;
}

void Authorization::cancel() {
    call_.cancel();
}

} // namespace halvo::key_service::polkit
