/*
 * Asks the bus daemon whether a name is owned, and asks polkit to confirm one action for one bus
 * connection. A check sends its request asynchronously on a private main context and turns that
 * context until the reply arrives, so `run` blocks only its own thread. `cancel` comes from
 * another thread and shares two flags with `run` under a mutex; once set, the cancelled flag
 * outranks whatever polkit answers. A check serves a single run, since nothing resets that flag.
 */
#include "Polkit.h"

#include <atomic>
#include <gio/gio.h>

namespace halvo::key_service {

bool NameHasOwner(GDBusConnection* bus, const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // A call that fails or takes over 5 seconds counts as no owner.
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

} // namespace halvo::key_service

namespace halvo::key_service::polkit {

namespace {

constexpr const char* kAuthority = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 kAllowUserInteraction = 1;

// Checks may be made on several threads, so the counter is atomic; the first two ids are halvo-0
// and halvo-1.
std::string NextCancellationId() {
    static std::atomic<unsigned> next{0};
    return "halvo-" + std::to_string(next.fetch_add(1));
}

bool IsDismissed(GVariant* details) {
    const gchar* dismissed = nullptr;
    return g_variant_lookup(details, "polkit.dismissed", "&s", &dismissed) &&
           g_strcmp0(dismissed, "true") == 0;
}

} // namespace

bool Available(GDBusConnection* bus) {
    return NameHasOwner(bus, kAuthority);
}

Check::Check(GDBusConnection* bus) : bus_(bus), cancellationId_(NextCancellationId()) {}

namespace {

struct Pending {
    GVariant* reply = nullptr;
    GError* error = nullptr;
    bool done = false;
};

// Runs on the thread that is inside `run`, so `pending` needs no lock. It leaves either a reply or
// an error, and `run` frees whichever it got.
void OnChecked(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    pending->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &pending->error);
    pending->done = true;
}

} // namespace

Verdict Check::run(const std::string& subjectBusName, const std::string& action,
                   const std::map<std::string, std::string>& details) {
    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "name", g_variant_new_string(subjectBusName.c_str()));
    GVariantBuilder shown;
    g_variant_builder_init(&shown, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [key, value] : details)
        g_variant_builder_add(&shown, "{ss}", key.c_str(), value.c_str());
    GVariant* parameters =
        g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, action.c_str(), &shown,
                      kAllowUserInteraction, cancellationId_.c_str());

    // The context must be pushed before the call, which delivers its callback to the context that
    // is the thread's default at that moment. Otherwise the callback would go to the main loop
    // while the loop below waits here.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Pending pending;
    {
        // A cancel sent after the check is queued reaches polkit after it.
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            // No call takes over the floating parameters on this path, so they are sunk and freed
            // here.
            g_variant_unref(g_variant_ref_sink(parameters));
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
            return Verdict::Ended;
        }
        // No timeout: the person takes the time they need; cancel() ends it.
        g_dbus_connection_call(bus_, kAuthority, kAuthorityPath, kAuthorityInterface,
                               "CheckAuthorization", parameters, G_VARIANT_TYPE("((bba{ss}))"),
                               G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, OnChecked, &pending);
        running_ = true;
    }
    // `pending` lives on this stack, so the loop may not end before the callback has run, not even
    // after a cancel.
    while (!pending.done)
        g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        cancelled = cancelled_;
    }
    if (pending.reply == nullptr) {
        bool noService =
            g_error_matches(pending.error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
            g_error_matches(pending.error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        g_error_free(pending.error);
        // A cancelled check comes back as an error too, so the flag is looked at before the error
        // is given a meaning.
        if (cancelled) return Verdict::Ended;
        return noService ? Verdict::Unavailable : Verdict::Refused;
    }
    gboolean authorized = FALSE, challenge = FALSE;
    GVariant* resultDetails = nullptr;
    g_variant_get(pending.reply, "((bb@a{ss}))", &authorized, &challenge, &resultDetails);
    bool dismissed = IsDismissed(resultDetails);
    g_variant_unref(resultDetails);
    g_variant_unref(pending.reply);
    if (cancelled) return Verdict::Ended;
    if (authorized) return Verdict::Confirmed;
    return dismissed ? Verdict::Dismissed : Verdict::Refused;
}

void Check::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        // Before the call is queued the flag alone stops `run`, and after the reply there is
        // nothing left to end. The lock is dropped before the blocking call below, so `run` can
        // finish meanwhile.
        if (!running_) return;
    }
    // Only the connection that asked may cancel its check.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kAuthority, kAuthorityPath, kAuthorityInterface, "CancelCheckAuthorization",
        g_variant_new("(s)", cancellationId_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
}

} // namespace halvo::key_service::polkit
