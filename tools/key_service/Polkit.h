// Asking polkit whether the person behind a bus connection confirms: their
// own authentication agent asks them, every time (no authorization is kept).
#pragma once

#include "Rules.h"
#include "dbus/PendingCall.h"

#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace halvo::key_service::polkit {

// Whether polkit runs or the bus can start it; never asks anyone and starts
// nothing.
bool Available(GDBusConnection* bus);

// One check of the caller (its unique bus name, so polkit itself finds its
// process and user) for the service's action, with the reason shown.
class Authorization : public Confirmation {
public:
    explicit Authorization(GDBusConnection* bus);

    Verdict run(const Caller& caller, const std::string& reason,
                std::chrono::milliseconds deadline) override;
    void cancel() override;

private:
    GDBusConnection* bus_;
    std::string cancellationId_;
    dbus::PendingCall call_;
};

} // namespace halvo::key_service::polkit
