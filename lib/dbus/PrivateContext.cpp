/*
 * Gives a thread its own main context and runs it until a condition holds or a timer fires. The
 * constructor pushes the context as the thread's default and the destructor pops it, so an object
 * must be destroyed on the thread that made it, the innermost first.
 */
#include "PrivateContext.h"

#include <algorithm>
#include <glib.h>

namespace halvo::dbus {

PrivateContext::PrivateContext() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
}

PrivateContext::~PrivateContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

unsigned Milliseconds(std::chrono::milliseconds timeout) {
    // -5 becomes 0, and 30 days (2592000000 ms) becomes 2147483647 instead of wrapping when
    // narrowed.
    return static_cast<guint>(std::clamp<long long>(timeout.count(), 0, G_MAXINT));
}

namespace {

gboolean OnTimeout(gpointer expired) {
    *static_cast<bool*>(expired) = true;
    return G_SOURCE_REMOVE;
}

} // namespace

bool PrivateContext::runUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
    bool expired = false;
    GSource* timer = g_timeout_source_new(Milliseconds(timeout));
    g_source_set_callback(timer, OnTimeout, &expired, nullptr);
    g_source_attach(timer, context_);
    // Tested before the first blocking iteration, or a condition that already holds could wait for
    // the timer. It is tested again after each iteration, so one met together with the timeout
    // still counts as finished.
    bool finished = done();
    while (!finished && !expired) {
        g_main_context_iteration(context_, TRUE);
        finished = done();
    }
    // The callback writes to `expired` on this stack frame, so the timer must leave the context
    // before the return.
    g_source_destroy(timer);
    g_source_unref(timer);
    return finished;
}

} // namespace halvo::dbus
