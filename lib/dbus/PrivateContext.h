// A main context of one thread's own, so that what the thread waits for runs
// nobody else's sources and ends at a deadline.
#pragma once

#include <chrono>
#include <functional>

typedef struct _GMainContext GMainContext;

namespace halvo::dbus {

// Made the calling thread's default while this lives.
class PrivateContext {
public:
    PrivateContext();
    ~PrivateContext();
    PrivateContext(const PrivateContext&) = delete;
    PrivateContext& operator=(const PrivateContext&) = delete;

    GMainContext* get() const { return context_; }
    // Runs the context until done() holds; false when `timeout` passed first.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

private:
    GMainContext* context_;
};

// A timeout as GLib takes it, in milliseconds from 0 to G_MAXINT.
unsigned Milliseconds(std::chrono::milliseconds timeout);

} // namespace halvo::dbus
