// Asking polkit whether the person behind a bus connection confirms: their
// own authentication agent asks them, every time (no authorization is kept).
#pragma once

#include <map>
#include <mutex>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace halvo::key_service {

// Whether a name has an owner on the bus now; asking starts nothing.
bool NameHasOwner(GDBusConnection* bus, const std::string& name);

} // namespace halvo::key_service

namespace halvo::key_service::polkit {

enum class Verdict {
    Confirmed,
    Refused,     // a wrong password, or no agent to ask with
    Dismissed,   // the person cancelled the agent's dialog
    Ended,       // cancel() was called
    Unavailable, // no polkit on the bus
};

// Whether polkit answers on the bus; never asks anyone.
bool Available(GDBusConnection* bus);

// One check; cancel() from any thread ends it at once.
class Check {
public:
    explicit Check(GDBusConnection* bus);

    // Blocks until the person has answered. The subject is a unique bus name,
    // so polkit itself finds its process and user.
    Verdict run(const std::string& subjectBusName, const std::string& action,
                const std::map<std::string, std::string>& details);
    void cancel();

private:
    GDBusConnection* bus_;
    std::string cancellationId_;
    std::mutex mutex_;
    bool running_ = false;
    bool cancelled_ = false;
};

} // namespace halvo::key_service::polkit
