#include "PendingCall.h"

#include <algorithm>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <string>
#include <utility>

namespace halvo::dbus {

PrivateContext::PrivateContext() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
}

PrivateContext::~PrivateContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

namespace {

gboolean OnTimeout(gpointer expired) {
    *static_cast<bool*>(expired) = true;
    return G_SOURCE_REMOVE;
}

guint Milliseconds(std::chrono::milliseconds timeout) {
    return static_cast<guint>(std::clamp<long long>(timeout.count(), 0, G_MAXINT));
}

} // namespace

bool PrivateContext::runUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
    bool expired = false;
    GSource* timer = g_timeout_source_new(Milliseconds(timeout));
    g_source_set_callback(timer, OnTimeout, &expired, nullptr);
    g_source_attach(timer, context_);
    bool finished = done();
    while (!finished && !expired) {
        g_main_context_iteration(context_, TRUE);
        finished = done();
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    return finished;
}

Reply::Reply(Reply&& other) noexcept
    : value(std::exchange(other.value, nullptr)), error(std::exchange(other.error, nullptr)) {}

Reply::~Reply() {
    if (value != nullptr) g_variant_unref(value);
    if (error != nullptr) g_error_free(error);
}

bool Reply::timedOut() const {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

std::string Reply::errorName() const {
    std::string name;
    if (error == nullptr) return name;
    if (gchar* remote = g_dbus_error_get_remote_error(error)) {
        name = remote;
        g_free(remote);
    }
    return name;
}

namespace {

struct Waiting {
    Reply reply;
    bool done = false;
};

void OnReply(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* waiting = static_cast<Waiting*>(data);
    waiting->reply.value = g_dbus_connection_call_with_unix_fd_list_finish(
        G_DBUS_CONNECTION(bus), nullptr, result, &waiting->reply.error);
    waiting->done = true;
}

} // namespace

PendingCall::PendingCall(OnCancel onCancel) : onCancel_(std::move(onCancel)) {}

Reply PendingCall::run(GDBusConnection* bus, const Call& call, std::chrono::milliseconds timeout) {
    PrivateContext context;
    Waiting waiting;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            if (call.parameters != nullptr) g_variant_unref(g_variant_ref_sink(call.parameters));
            return {};
        }
        // The bus's own timeout ends the call, so the reply always comes.
        g_dbus_connection_call_with_unix_fd_list(
            bus, call.name, call.path, call.interface, call.method, call.parameters, call.replyType,
            G_DBUS_CALL_FLAGS_NONE, static_cast<int>(Milliseconds(timeout)), call.descriptors,
            nullptr, OnReply, &waiting);
        sentOn_ = bus;
    }
    while (!waiting.done)
        g_main_context_iteration(context.get(), TRUE);
    {
        std::lock_guard lock(mutex_);
        sentOn_ = nullptr;
    }
    return std::move(waiting.reply);
}

void PendingCall::cancel() {
    GDBusConnection* bus = nullptr;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        bus = sentOn_;
        if (bus != nullptr) g_object_ref(bus);
    }
    if (bus == nullptr) return;
    if (onCancel_) onCancel_(bus);
    g_object_unref(bus);
}

bool PendingCall::cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

} // namespace halvo::dbus
