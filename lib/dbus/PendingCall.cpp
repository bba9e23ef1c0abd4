/*
 * Sends one D-Bus call asynchronously and blocks the calling thread until its reply is in. run()
 * puts a private context in place before it sends, because GLib delivers the reply on the context
 * that was the thread's default at that moment; iterating it runs OnReply, which fills the Waiting
 * on run()'s stack. The mutex guards cancelled_ and sentOn_, by which cancel() on another thread
 * learns whether a call is out. Cancelling a call already sent does not end the wait: it runs the
 * handler, and run() goes on until a reply or an error comes.
 */
#include "PendingCall.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <string>
#include <utility>

namespace halvo::dbus {

// The source is left with nulls, so its destructor frees nothing and each pointer keeps one owner.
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
    // Null for an error that did not come from the peer, such as a local timeout; otherwise a
    // newly allocated string.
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
        // Held across both the check and the send, so a cancel falls either before them, and
        // nothing is sent, or after sentOn_ is set, and the handler runs.
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            // No call takes the parameters on this path. Sinking turns a floating reference into
            // an owned one that the unref then frees; a reference that was not floating ends with
            // its count unchanged.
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
        // run() may return and its caller may drop the connection once the lock is released, so
        // the handler needs a reference of its own. It is called outside the lock, so it may call
        // cancelled() without deadlock.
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
