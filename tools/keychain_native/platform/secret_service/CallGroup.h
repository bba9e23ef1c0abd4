// Calls on the Secret Service waited for together: each goes out when it is
// asked for, so that the service answers one while the broker works on
// another, and one wait on a main context of the thread's own takes every
// reply, those of calls that a reply asked for too.
#pragma once

#include "GlibOwnership.h"
#include "dbus/PrivateContext.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <libsecret/secret.h>

namespace halvo::keychain::secret_service {

// A reply or the error in its place, once it came.
struct Answer {
    VariantPtr value;
    ErrorPtr error;
};

class CallGroup {
public:
    using Then = std::function<void(const Answer&)>;

    explicit CallGroup(SecretService* service);
    // What is still out is cancelled and waited for: no reply outlives the group.
    ~CallGroup();
    CallGroup(const CallGroup&) = delete;
    CallGroup& operator=(const CallGroup&) = delete;

    // A method of one of the service's objects; `then` runs when its answer came.
    const Answer& call(const char* path, const char* interface, const char* method,
                       GVariant* parameters, const GVariantType* replyType, Then then = {});
    // libsecret's session for the service, opened unless it is open.
    const Answer& openSession();
    // Until every call was answered; past a bound that no call's own
    // timeout reaches, what is left is cancelled.
    void wait();

private:
    struct Pending {
        CallGroup* group;
        Answer answer;
        Then then;
    };
    Pending& add(Then then);
    // Cancels every call still out and waits for their answers.
    void cancelWhatIsOut();
    static void Finish(Pending& pending);
    static void OnReply(GObject* bus, GAsyncResult* result, gpointer data);
    static void OnSession(GObject* service, GAsyncResult* result, gpointer data);

    halvo::dbus::PrivateContext context_;
    SecretService* service_;
    GObjectPtr<GCancellable> cancel_;
    std::deque<Pending> calls_;
    std::size_t out_ = 0;
};

} // namespace halvo::keychain::secret_service
