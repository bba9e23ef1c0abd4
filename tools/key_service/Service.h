// The key service's object on the system bus: each method's handler reads the
// call, asks the rules, and writes their answer. Every call is answered for
// the user the bus says the caller runs as; a confirmation that is still
// pending ends when its caller asks to cancel or leaves the bus.
#pragma once

#include "Rules.h"

#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;

namespace halvo::key_service {

// polkit, fprintd and the caller's presence, on the system bus.
class BusConfirmations : public Confirmations {
public:
    explicit BusConfirmations(GDBusConnection* bus) : bus_(bus) {}
    bool presenceAvailable() override;
    fprintd::ReaderState reader(const std::string& user) override;
    std::unique_ptr<Confirmation> presence() override;
    std::unique_ptr<Confirmation> fingerprint() override;
    bool connected(const std::string& busName) override;

private:
    GDBusConnection* bus_;
};

class Service {
public:
    Service(GDBusConnection* bus, Keys& keys, Authorizer& authorizer);
    ~Service(); // cancels what is pending and waits for it
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Registers the object; false if the bus refused it.
    bool publish();

    // Called by the bus on the main loop's thread.
    void dispatch(GDBusMethodInvocation* invocation);
    void callerLeft(const std::string& uniqueName);

private:
    GDBusConnection* bus_;
    BusConfirmations confirmations_;
    Rules rules_;
    unsigned registration_ = 0;
    unsigned subscription_ = 0;
};

} // namespace halvo::key_service
