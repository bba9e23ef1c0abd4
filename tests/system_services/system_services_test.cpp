/*
 * Tests polkit authorization and fprintd fingerprint verification as a D-Bus client of the
 * services that SystemServices provides. The fixture builds a new SystemServices for each test,
 * from options a derived fixture can change. A polkit check blocks until it is answered, so tests
 * with a prompt run it on a second thread while the test thread plays the person at the agent.
 * Fingerprint tests stay on one thread: Reader starts a verify, triggers the scan and then pumps
 * signals until a final result or the timeout.
 */
#include "support/system_services.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace halvo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain refusal leaves both fields at their defaults, so error is what separates a no from a
// call that failed.
struct Answer {
    bool authorized = false;
    std::string error; // the D-Bus error's name, if the call failed
};

// Takes ownership of the error and frees it. An error sent by the peer gives its D-Bus name; one
// raised locally has no such name, so its message stands in.
std::string ErrorName(GError* error) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    std::string name = remote != nullptr ? remote : error->message;
    g_free(remote);
    g_error_free(error);
    return name;
}

// Asks polkit whether the process may perform the action and blocks for up to 20 seconds, longer
// than any single wait in the tests. A failed call is returned in the Answer, not thrown, so it
// can cross from the background thread as a value.
Answer CheckAuthorization(GDBusConnection* bus, pid_t pid, uid_t uid,
                          const std::string& cancellationId,
                          const char* action = SystemServices::kAction) {
    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "pid", g_variant_new_uint32(static_cast<guint32>(pid)));
    // The start time tells this process from a later one that was given the same pid.
    g_variant_builder_add(&subject, "{sv}", "start-time",
                          g_variant_new_uint64(SystemServices::startTime(pid)));
    g_variant_builder_add(&subject, "{sv}", "uid", g_variant_new_int32(static_cast<gint32>(uid)));
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    GError* error = nullptr;
    // g_variant_new consumes both builders and the call consumes the floating tuple, so none of
    // them is freed here, on success or failure.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
        g_variant_new("((sa{sv})sa{ss}us)", "unix-process", &subject, action, &details, 1u,
                      cancellationId.c_str()),
        G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    if (reply == nullptr) return {false, ErrorName(error)};
    gboolean authorized = FALSE, challenge = FALSE;
    GVariant* result = nullptr;
    // The @ format hands back the details as a variant with its own reference, which must be
    // dropped although nobody reads it.
    g_variant_get(reply, "((bb@a{ss}))", &authorized, &challenge, &result);
    g_variant_unref(result);
    g_variant_unref(reply);
    // The challenge flag is not passed on: a reply that asks for more proof counts as not
    // authorized.
    return {authorized != FALSE, {}};
}

class SystemServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body then does not run, so no test meets the
        // null services_.
        if (auto reason = SystemServicesUnavailable()) GTEST_SKIP() << *reason;
        services_ = std::make_unique<SystemServices>(options());
    }

    // Called from SetUp, not from a constructor, so that the override of a derived fixture is the
    // one that runs.
    virtual SystemServicesOptions options() { return {}; }

    // The future of std::async waits in its destructor, so a test that ends early at a failed
    // assertion still joins the call before the fixture destroys services_.
    std::future<Answer> checkInBackground(pid_t subject, const std::string& cancellationId = "") {
        // The async policy is needed: a deferred call would not start before get(), no prompt
        // would appear, and wait_for could not report ready.
        return std::async(std::launch::async, [this, subject, cancellationId] {
            return CheckAuthorization(services_->bus(), subject, services_->uid(), cancellationId);
        });
    }

    std::unique_ptr<SystemServices> services_;
};

enum class Response { RightPassword, WrongPassword, Interrupt, NoAgent };

// One way of answering the prompt and the verdict expected for it; name also becomes the suffix of
// the test's name.
struct PasswordCase {
    const char* name;
    Response response;
    bool authorized;
};

// gtest finds this by argument lookup and prints the name in place of the raw bytes of the struct.
void PrintTo(const PasswordCase& c, std::ostream* out) {
    *out << c.name;
}

class PolkitPasswordTest : public SystemServicesTest,
                           public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PolkitPasswordTest, AuthorizesOnlyTheUsersOwnPassword) {
    pid_t subject = services_->startUserProcess();
    std::unique_ptr<PolkitAgent> agent;
    // The agent is started before the check, so that polkit has one to ask by the time the request
    // arrives. Without an agent the pointer stays null and the prompt steps are skipped.
    if (GetParam().response != Response::NoAgent) agent = services_->startAgent(subject);
    std::future<Answer> answer = checkInBackground(subject);
    if (agent) {
        // Typing or interrupting waits for the prompt, so that the input answers this password
        // question.
        ASSERT_TRUE(agent->waitForPasswordPrompt(10s)) << agent->transcript();
        if (GetParam().response == Response::RightPassword) agent->type(services_->password());
        if (GetParam().response == Response::WrongPassword)
            agent->type("not-" + services_->password());
        if (GetParam().response == Response::Interrupt) agent->interrupt();
    }
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    Answer result = answer.get();
    // Each refusal must come as a regular reply: a wrong password, an interrupt or a missing agent
    // gives authorized false without a D-Bus error.
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.authorized, GetParam().authorized) << (agent ? agent->transcript() : "");
}

INSTANTIATE_TEST_SUITE_P(
    Responses, PolkitPasswordTest,
    ::testing::Values(PasswordCase{"RightPassword", Response::RightPassword, true},
                      PasswordCase{"WrongPassword", Response::WrongPassword, false},
                      PasswordCase{"Interrupted", Response::Interrupt, false},
                      PasswordCase{"NoAgent", Response::NoAgent, false}),
    [](const auto& param) { return std::string(param.param.name); });

// The id given to the background check is the handle by which the second call ends it, so both
// strings must be equal.
TEST_F(SystemServicesTest, CancelCheckAuthorizationEndsAPendingCheck) {
    pid_t subject = services_->startUserProcess();
    auto agent = services_->startAgent(subject);
    std::future<Answer> answer = checkInBackground(subject, "halvo-test-cancel");
    ASSERT_TRUE(agent->waitForPasswordPrompt(10s)) << agent->transcript();
    // Proves that the check is still pending. Otherwise an answer that came for another reason
    // would pass for the effect of the cancel.
    ASSERT_EQ(answer.wait_for(200ms), std::future_status::timeout);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        services_->bus(), "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "CancelCheckAuthorization",
        g_variant_new("(s)", "halvo-test-cancel"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    // The streamed message is evaluated only when the assertion fails, so ErrorName is not handed
    // the null error of a successful call.
    ASSERT_NE(reply, nullptr) << ErrorName(error);
    g_variant_unref(reply);
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    // A cancelled check may come back as a D-Bus error or as a refusal; authorized is false in
    // both cases, so the error is left unchecked.
    EXPECT_FALSE(answer.get().authorized);
}

// Runs the same test with and without the two extra files. The run without them shows that the
// rights come from the files and not from the defaults.
class ExtrasTest : public SystemServicesTest, public ::testing::WithParamInterface<bool> {
protected:
    SystemServicesOptions options() override {
        if (!GetParam()) return {};
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before SystemServices receives its path.
        std::ofstream(files_.path() / "probe.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><policy context=\"default\">"
               "<allow own=\"org.halvo.test.Probe\"/></policy></busconfig>\n";
        // All three defaults are yes, so the action is granted without a password and the test
        // needs no agent.
        std::ofstream(files_.path() / "org.halvo.test.open.policy")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<policyconfig><action id=\"org.halvo.test.open\"><description>Open</description>"
               "<message>Open</message><defaults><allow_any>yes</allow_any>"
               "<allow_inactive>yes</allow_inactive><allow_active>yes</allow_active>"
               "</defaults></action></policyconfig>\n";
        return {{files_.path() / "probe.conf"}, {files_.path() / "org.halvo.test.open.policy"}};
    }

    TempDir files_;
};

// The user's own calls are not root's: only an installed policy lets them own a name.
TEST_P(ExtrasTest, InstallsTheGivenBusPolicyAndPolkitAction) {
    ProcessResult owned = services_->runAsUser(
        {"/usr/bin/gdbus", "call", "--system", "--dest", "org.freedesktop.DBus", "--object-path",
         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.RequestName",
         "org.halvo.test.Probe", "0"});
    if (GetParam())
        EXPECT_EQ(owned.out, "(uint32 1,)\n") << owned.err;
    else
        EXPECT_THAT(owned.err, ::testing::HasSubstr("AccessDenied"));
    pid_t subject = services_->startUserProcess();
    // Only the flag is compared: without the policy file the action is unknown to polkit, and a
    // refusal and an error both read as false.
    EXPECT_EQ(
        CheckAuthorization(services_->bus(), subject, services_->uid(), "", "org.halvo.test.open")
            .authorized,
        GetParam());
}

INSTANTIATE_TEST_SUITE_P(Installed, ExtrasTest, ::testing::Bool(), [](const auto& param) {
    return std::string(param.param ? "Installed" : "NotInstalled");
});

// A client of fprintd's device as the key service would be one: claimed for
// the user, released when it goes.
class Reader {
public:
    // Asks the manager for the default device and claims it for the user. Either call throws on
    // failure, so a constructed Reader holds the claim.
    Reader(GDBusConnection* bus, const std::string& user) : bus_(bus) {
        GVariant* reply = call("/net/reactivated/Fprint/Manager", "net.reactivated.Fprint.Manager",
                               "GetDefaultDevice", nullptr, G_VARIANT_TYPE("(o)"));
        const gchar* path = nullptr;
        // The & borrows the string from the reply, so the path is copied into device_ before the
        // reply is released.
        g_variant_get(reply, "(&o)", &path);
        device_ = path;
        g_variant_unref(reply);
        unref(call(device_, kDevice, "Claim", g_variant_new("(s)", user.c_str())));
    }
    // Passes no error pointer, so a failed release goes unnoticed instead of throwing out of a
    // destructor.
    ~Reader() {
        g_dbus_connection_call_sync(bus_, "net.reactivated.Fprint", device_.c_str(), kDevice,
                                    "Release", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                    nullptr, nullptr);
    }

    // Starts a verify, runs `during`, and answers the first final result
    // within `timeout` (empty if none came); the verify is stopped either way.
    std::string verify(const std::function<void()>& during, std::chrono::milliseconds timeout) {
        // GDBus delivers signals to the context that was the thread's default at subscription.
        // With a private one pushed first, the callback runs only inside the loop below, on this
        // thread, so result needs no lock.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        std::string result;
        // Subscribed before VerifyStart, so that a status sent right after the start is not
        // missed.
        guint subscription = g_dbus_connection_signal_subscribe(
            bus_, "net.reactivated.Fprint", kDevice, "VerifyStatus", device_.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer data) {
                const gchar* status = nullptr;
                gboolean done = FALSE;
                g_variant_get(parameters, "(&sb)", &status, &done);
                // Statuses without the done flag are interim, such as a request to scan again, and
                // do not end the wait.
                if (done) *static_cast<std::string*>(data) = status;
            },
            &result, nullptr);
        unref(call(device_, kDevice, "VerifyStart", g_variant_new("(s)", "any")));
        during();
        // The clock starts after during() has returned, so the time it takes is not part of the
        // timeout. Signals that arrive meanwhile stay queued for the loop.
        auto deadline = Clock::now() + timeout;
        while (result.empty() && Clock::now() < deadline)
            if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(5ms);
        unref(call(device_, kDevice, "VerifyStop"));
        // The callback holds a pointer to the local result, so the subscription must end before
        // this function returns.
        g_dbus_connection_signal_unsubscribe(bus_, subscription);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        return result;
    }

private:
    static constexpr const char* kDevice = "net.reactivated.Fprint.Device";

    // Turns a failed call into an exception that names the method. The caller owns the returned
    // variant and must release it.
    GVariant* call(const std::string& path, const char* interface, const char* method,
                   GVariant* parameters = nullptr, const GVariantType* reply = nullptr) {
        GError* error = nullptr;
        GVariant* result = g_dbus_connection_call_sync(
            bus_, "net.reactivated.Fprint", path.c_str(), interface, method, parameters, reply,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (result == nullptr) throw std::runtime_error(method + (": " + ErrorName(error)));
        return result;
    }
    static void unref(GVariant* value) { g_variant_unref(value); }

    // Borrowed, not owned: the connection must outlive the Reader, as its destructor still calls
    // over it. In the tests the Reader is a local and goes before the fixture's services_.
    GDBusConnection* bus_;
    std::string device_;
};

struct ScanCase {
    const char* name;
    int scanId;
    const char* result;
};

void PrintTo(const ScanCase& c, std::ostream* out) {
    *out << c.name;
}

class FprintdVerifyTest : public SystemServicesTest,
                          public ::testing::WithParamInterface<ScanCase> {};

// Finger 7 is enrolled, so scanning 7 must give verify-match and scanning 8 verify-no-match. The
// scan is triggered from during, when the verify is already running.
TEST_P(FprintdVerifyTest, MatchesOnlyTheEnrolledFinger) {
    services_->enrollFinger(7);
    Reader reader(services_->bus(), services_->user());
    EXPECT_EQ(reader.verify([&] { services_->scan(GetParam().scanId); }, 10s), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Scans, FprintdVerifyTest,
                         ::testing::Values(ScanCase{"SameFinger", 7, "verify-match"},
                                           ScanCase{"OtherFinger", 8, "verify-no-match"}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(SystemServicesTest, VerifyStopEndsAVerifyWithoutAScan) {
    services_->enrollFinger(7);
    Reader reader(services_->bus(), services_->user());
    auto started = Clock::now();
    // Nothing is scanned, so the loop runs its full 500 ms and returns an empty result; the 3
    // seconds below leave room for the D-Bus calls around it.
    EXPECT_EQ(reader.verify([] {}, 500ms), "");
    EXPECT_LT(Clock::now() - started, 3s);
}

} // namespace
} // namespace halvo::test

int main(int argc, char** argv) {
    return halvo::test::RunTestsWithSystemServices(argc, argv);
}
