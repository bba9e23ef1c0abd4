// A method call whose reply one thread waits for on a main context of its own,
// so that the wait runs nobody else's sources, ends at a deadline, and can be
// cancelled from any other thread.
#pragma once

#include "dbus/PrivateContext.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GError GError;
typedef struct _GUnixFDList GUnixFDList;
typedef struct _GVariant GVariant;
typedef struct _GVariantType GVariantType;

namespace halvo::dbus {

struct Call {
    const char* name;
    const char* path;
    const char* interface;
    const char* method;
    GVariant* parameters = nullptr; // floating references are taken
    const GVariantType* replyType = nullptr;
    GUnixFDList* descriptors = nullptr;
};

// A reply or an error, owned.
struct Reply {
    GVariant* value = nullptr;
    GError* error = nullptr;

    Reply() = default;
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&&) = delete;
    Reply(const Reply&) = delete;
    ~Reply();

    bool timedOut() const;
    // The D-Bus error's name, empty for a local failure.
    std::string errorName() const;
};

class PendingCall {
public:
    // Run on cancel()'s thread when a cancel comes while the call is out,
    // with the connection it went out on: the place to tell the peer.
    using OnCancel = std::function<void(GDBusConnection*)>;
    explicit PendingCall(OnCancel onCancel = {});

    // Sends the call and blocks until its reply, or the bus's timeout error
    // once `timeout` has passed. A call cancelled before it was sent is not sent:
    // the reply is empty.
    Reply run(GDBusConnection* bus, const Call& call, std::chrono::milliseconds timeout);
    void cancel();
    bool cancelled();

private:
    OnCancel onCancel_;
    std::mutex mutex_;
    bool cancelled_ = false;
    GDBusConnection* sentOn_ = nullptr;
};

} // namespace halvo::dbus
