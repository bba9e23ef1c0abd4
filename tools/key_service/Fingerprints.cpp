/*
 * Asks fprintd over the system bus which fingers a user has enrolled, and runs a single scan to
 * confirm the user's presence. A scan claims the device, starts verification, waits on a private
 * main context for the final VerifyStatus signal, then stops and releases. Another thread may
 * cancel it; the two share the cancelled flag and the running context under one mutex.
 */
#include "Fingerprints.h"

#include "dbus/Connection.h"
#include "dbus/Names.h"
#include "dbus/PrivateContext.h"

#include <algorithm>
#include <gio/gio.h>
#include <memory>
#include <optional>
#include <string>

namespace halvo::key_service::fprintd {

namespace {

constexpr const char* kService = "net.reactivated.Fprint";
constexpr const char* kManagerPath = "/net/reactivated/Fprint/Manager";
constexpr const char* kManager = "net.reactivated.Fprint.Manager";
constexpr const char* kDevice = "net.reactivated.Fprint.Device";
constexpr const char* kNoEnrolledPrints = "net.reactivated.Fprint.Error.NoEnrolledPrints";
// Long enough for the bus to start fprintd on its first use.
constexpr int kCallTimeoutMs = 10000;

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A private connection to the system bus, closed when destroyed.
class Bus {
public:
    GDBusConnection* get() const { return connection_.get(); }

    // The reply, or none with the D-Bus error's name.
    Variant call(const std::string& path, const char* interface, const char* method,
                 GVariant* parameters, const char* replyType, std::string* errorName = nullptr) {
        GError* error = nullptr;
        // The call consumes the floating reference of `parameters`, so callers pass g_variant_new
        // directly and free nothing. A reply of another type than replyType is reported as an
        // error and gives no reply.
        GVariant* reply =
            g_dbus_connection_call_sync(get(), kService, path.c_str(), interface, method,
                                        parameters, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!reply && error) {
            // The service's log says why fprintd refused.
            g_printerr("halvo-key-service: fprintd %s: %s\n", method, error->message);
            // Null when the error did not come from the remote side, such as a local timeout;
            // errorName then stays as it was.
            if (gchar* remote = g_dbus_error_get_remote_error(error)) {
                if (errorName) *errorName = remote;
                g_free(remote);
            }
            g_error_free(error);
        }
        return Variant(reply);
    }

private:
    dbus::Connection connection_ = dbus::ConnectToSystemBus();
};

std::optional<std::string> DefaultDevice(Bus& bus) {
    Variant reply = bus.call(kManagerPath, kManager, "GetDefaultDevice", nullptr, "(o)");
    if (!reply) return std::nullopt;
    const gchar* path = nullptr;
    // The "&" form borrows the string from the reply, so it is copied before the reply is
    // released.
    g_variant_get(reply.get(), "(&o)", &path);
    return std::string(path);
}

ReaderState Enrolled(Bus& bus, const std::string& device, const std::string& user) {
    std::string errorName;
    Variant reply = bus.call(device, kDevice, "ListEnrolledFingers",
                             g_variant_new("(s)", user.c_str()), "(as)", &errorName);
    // Having no prints is reported by fprintd as an error, so it is told apart by name; other
    // failures mean that the reader is unavailable. An empty list counts as not enrolled too.
    if (!reply)
        return {errorName == kNoEnrolledPrints ? Reader::NotEnrolled : Reader::Unavailable, {}};
    Variant list(g_variant_get_child_value(reply.get(), 0));
    ReaderState state;
    for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
        Variant finger(g_variant_get_child_value(list.get(), i));
        state.fingers.emplace_back(g_variant_get_string(finger.get(), nullptr));
    }
    // Sorting gives the same list for the same fingers, whatever order fprintd names them in.
    std::sort(state.fingers.begin(), state.fingers.end());
    state.reader = state.fingers.empty() ? Reader::NotEnrolled : Reader::Ready;
    return state;
}

struct Status {
    std::optional<std::string> result;
};

void OnVerifyStatus(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, gpointer data) {
    auto* status = static_cast<Status*>(data);
    const gchar* result = nullptr;
    gboolean done = FALSE;
    // Checked before unpacking, because g_variant_get requires the value to match its format
    // string. A signal of another shape is ignored and the scan goes on.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)"))) return;
    g_variant_get(parameters, "(&sb)", &result, &done);
    // Retry hints (a swipe too short, a finger not centred) keep the scan going.
    if (done) status->result = result;
}

// Only an exact match confirms. A result not named here, such as "verify-no-match", is a refusal.
Confirmation::Verdict VerdictOf(const std::string& result) {
    if (result == "verify-match") return Confirmation::Verdict::Confirmed;
    if (result == "verify-disconnected") return Confirmation::Verdict::Unavailable;
    return Confirmation::Verdict::Refused;
}

} // namespace

ReaderState ReaderOf(const std::string& user) {
    Bus bus;
    if (!bus.get()) return {};
    std::optional<std::string> device = DefaultDevice(bus);
    return device ? Enrolled(bus, *device, user) : ReaderState{};
}

// The wakeup happens under the mutex, and run clears running_ under the same mutex before its
// context is destroyed, so the pointer is valid here. When no wait is running yet, the flag alone
// is left for run to find.
void Verification::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (running_) g_main_context_wakeup(running_);
}

Confirmation::Verdict Verification::run(const Caller& caller, const std::string&,
                                        std::chrono::milliseconds deadline) {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return Verdict::Cancelled;
    }
    const std::string& user = caller.user;
    Bus bus;
    if (!bus.get()) return Verdict::Unavailable;
    std::optional<std::string> device = DefaultDevice(bus);
    if (!device) return Verdict::Unavailable;
    switch (Enrolled(bus, *device, user).reader) {
    case Reader::NotEnrolled:
        return Verdict::NotEnrolled;
    case Reader::Unavailable:
        return Verdict::Unavailable;
    case Reader::Ready:
        break;
    }
    // Once the claim succeeds there is no early return: each path below sets `verdict` and reaches
    // Release, so the device is not left claimed.
    if (!bus.call(*device, kDevice, "Claim", g_variant_new("(s)", user.c_str()), nullptr))
        return Verdict::Refused;
    Verdict verdict = Verdict::Refused;
    // Only the signals of fprintd's connection now count, never those of a
    // connection that merely claims to speak for it.
    std::optional<std::string> owner =
        dbus::NameOwner(bus.get(), kService, std::chrono::milliseconds(kCallTimeoutMs));
    // Must exist before the subscription, as GDBus delivers signals to the main context that is
    // the thread's default at the time of subscribing.
    dbus::PrivateContext context;
    Status status;
    guint subscription = 0;
    std::string errorName;
    // Subscribing comes before VerifyStart, so a result sent right after the start is not missed.
    if (owner)
        subscription = g_dbus_connection_signal_subscribe(
            bus.get(), owner->c_str(), kDevice, "VerifyStatus", device->c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, OnVerifyStatus, &status, nullptr);
    if (!owner) {
        verdict = Verdict::Unavailable;
    } else if (bus.call(*device, kDevice, "VerifyStart", g_variant_new("(s)", "any"), nullptr,
                        &errorName)) {
        {
            std::lock_guard lock(mutex_);
            running_ = context.get();
        }
        bool ended = false;
        bool answered = context.runUntil(
            [&] {
                // The condition records why the wait ended. If a cancel and a match are both there
                // when it is evaluated, `ended` is true and the verdict is Cancelled, not
                // Confirmed.
                std::lock_guard lock(mutex_);
                ended = cancelled_;
                return ended || status.result.has_value();
            },
            deadline);
        {
            std::lock_guard lock(mutex_);
            running_ = nullptr;
        }
        bus.call(*device, kDevice, "VerifyStop", nullptr, nullptr);
        if (ended)
            verdict = Verdict::Cancelled;
        else if (!answered)
            verdict = Verdict::TimedOut;
        else
            verdict = VerdictOf(*status.result);
    } else if (errorName == kNoEnrolledPrints) {
        // The prints may have been deleted since the check above. Another failure to start keeps
        // the initial verdict, Refused.
        verdict = Verdict::NotEnrolled;
    }
    bus.call(*device, kDevice, "Release", nullptr, nullptr);
    // The subscription holds a pointer to the local `status`, so it has to end before this
    // function returns.
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    return verdict;
}

} // namespace halvo::key_service::fprintd
