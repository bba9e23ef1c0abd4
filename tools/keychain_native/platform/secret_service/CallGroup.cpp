#include "CallGroup.h"

#include "ServiceConnection.h"

#include <chrono>

namespace halvo::keychain::secret_service {

namespace {

// The longest chain of calls a search makes: the collections, their searches,
// the properties of the items found (a session asked again in plain text,
// when the service refuses the key agreement, is shorter).
constexpr std::chrono::milliseconds kWaitBound(3 * kCallTimeoutMs);

} // namespace

CallGroup::CallGroup(SecretService* service) : service_(service), cancel_(g_cancellable_new()) {}

CallGroup::~CallGroup() {
    if (out_ > 0) cancelWhatIsOut();
}

void CallGroup::cancelWhatIsOut() {
    g_cancellable_cancel(cancel_.get());
    // A cancelled call still answers, with its error: the replies refer to calls_.
    while (out_ > 0)
        g_main_context_iteration(context_.get(), TRUE);
}

CallGroup::Pending& CallGroup::add(Then then) {
    ++out_;
    return calls_.emplace_back(Pending{this, {}, std::move(then)});
}

void CallGroup::Finish(Pending& pending) {
    if (pending.then) pending.then(pending.answer);
    --pending.group->out_;
}

const Answer& CallGroup::call(const char* path, const char* interface, const char* method,
                              GVariant* parameters, const GVariantType* replyType, Then then) {
    Pending& pending = add(std::move(then));
    GDBusProxy* proxy = G_DBUS_PROXY(service_);
    g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path,
                           interface, method, parameters, replyType,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancel_.get(), OnReply,
                           &pending);
    return pending.answer;
}

const Answer& CallGroup::openSession() {
    Pending& pending = add({});
    secret_service_ensure_session(service_, cancel_.get(), OnSession, &pending);
    return pending.answer;
}

void CallGroup::OnReply(GObject* bus, GAsyncResult* result, gpointer data) {
    auto& pending = *static_cast<Pending*>(data);
    GError* error = nullptr;
    pending.answer.value.reset(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error));
    pending.answer.error.reset(error);
    Finish(pending);
}

void CallGroup::OnSession(GObject* service, GAsyncResult* result, gpointer data) {
    auto& pending = *static_cast<Pending*>(data);
    GError* error = nullptr;
    secret_service_ensure_session_finish(SECRET_SERVICE(service), result, &error);
    pending.answer.error.reset(error);
    Finish(pending);
}

void CallGroup::wait() {
    auto answered = [this] { return out_ == 0; };
    if (!context_.runUntil(answered, kWaitBound)) cancelWhatIsOut();
}

} // namespace halvo::keychain::secret_service
