// The key service's object on the system bus. Every call is answered for the
// user the bus says the caller runs as; a confirmation that is still pending
// ends when its caller asks to cancel or leaves the bus.
#pragma once

#include "KeyStore.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;

namespace halvo::key_service {

class Operation;

class Service {
public:
    Service(GDBusConnection* bus, KeyStore& keys);
    ~Service(); // cancels what is pending and waits for it
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Registers the object; false if the bus refused it.
    bool publish();

    // Called by the bus on the main loop's thread.
    void dispatch(GDBusMethodInvocation* invocation);
    void callerLeft(const std::string& uniqueName);

private:
    void serve(GDBusMethodInvocation* invocation);
    std::shared_ptr<Operation> begin(const std::string& sender);
    void end(const std::string& sender, const std::shared_ptr<Operation>& operation);
    void cancelAll(const std::string& sender);

    GDBusConnection* bus_;
    KeyStore& keys_;
    unsigned registration_ = 0;
    unsigned subscription_ = 0;

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
    std::map<std::uint32_t, std::size_t> perUser_;
    std::map<std::string, std::vector<std::shared_ptr<Operation>>> pending_;
};

} // namespace halvo::key_service
