/*
 * Drives status and request-access through the harness and checks which permission states lead to
 * a request and how its outcome is printed. A test sets opener.status and, where the answer
 * matters, replaces store.answerRequest before h.run dispatches the command. The counters
 * storesMade and requests then tell whether the store was opened or asked. The fake answers change
 * opener.status before they call the completion, so that the state read after the request is the
 * new one.
 */
#include "fakes/harness.h"

#include <gtest/gtest.h>

using namespace halvo::calendar;
using namespace halvo::calendar::fakes;

namespace {

const char* kRefused = "Calendar access is %s. Allow Halvo Brenn under System Settings \u2192 "
                       "Privacy & Security \u2192 Calendars.";

std::string errorLine(const std::string& message) {
    return "{\"error\":\"" + message + "\",\"ok\":false}\n";
}

std::string refused(const char* state) {
    // The longest text used, with "restricted", takes 108 bytes including three for each arrow, so
    // it fits; snprintf would cut off a longer one.
    char text[256];
    std::snprintf(text, sizeof text, kRefused, state);
    return errorLine(text);
}

std::string notGranted(const std::string& state) {
    return errorLine("Calendar access was not granted (status: " + state + ").");
}

} // namespace

// The value cast from 7 must print as "unknown", just as Unknown does. The extra flags are
// ignored, and storesMade staying 0 shows that asking for the status does not open the store.
TEST(Status, NamesEveryStateWithoutMakingTheStore) {
    const std::pair<AccessState, const char*> states[] = {
        {AccessState::NotDetermined, "not_determined"},
        {AccessState::Restricted, "restricted"},
        {AccessState::Denied, "denied"},
        {AccessState::FullAccess, "full_access"},
        {AccessState::WriteOnly, "write_only"},
        {AccessState::Unknown, "unknown"},
        {static_cast<AccessState>(7), "unknown"}};
    for (auto [state, name] : states) {
        Harness h;
        h.opener.status = state;
        Result r = h.run({"halvo-calendar", "status", "--foo", "bar"});
        EXPECT_EQ(r.out, std::string("{\"ok\":true,\"status\":\"") + name + "\"}\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(h.opener.storesMade, 0);
    }
}

TEST(EnsureAccess, FullAccessPassesWithoutARequest) {
    // The fake opener starts with FullAccess, so no setup is needed; the command must succeed
    // without opening the store.
    Harness h;
    Result r = h.run({"halvo-calendar", "request-access"});
    EXPECT_EQ(r.out, "{\"ok\":true,\"status\":\"full_access\"}\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(h.store.requests, 0);
    EXPECT_EQ(h.opener.storesMade, 0);
}

// These two states are final: the command reports them with status 3 and does not ask again.
TEST(EnsureAccess, RestrictedAndDeniedFailWithoutARequest) {
    for (auto [state, name] : {std::pair{AccessState::Restricted, "restricted"},
                               std::pair{AccessState::Denied, "denied"}}) {
        Harness h;
        h.opener.status = state;
        Result r = h.run({"halvo-calendar", "request-access"});
        EXPECT_EQ(r.out, refused(name));
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(h.store.requests, 0);
    }
}

// Each of these three states leads to exactly one request. The granted flag decides the outcome,
// so an error text that comes with it does not turn the grant into a failure.
TEST(EnsureAccess, GrantedRequestPassesEvenWithAnError) {
    for (AccessState state :
         {AccessState::NotDetermined, AccessState::WriteOnly, AccessState::Unknown}) {
        Harness h;
        h.opener.status = state;
        h.store.answerRequest = [&h](EventStore::AccessCompletion done) {
            // Joining the thread means the completion has already run, on another thread, when the
            // request call returns. The wait must therefore notice an answer that came before it
            // began.
            std::thread([&h, done = std::move(done)] {
                h.opener.status = AccessState::FullAccess;
                done(true, "something odd happened");
            }).join();
        };
        Result r = h.run({"halvo-calendar", "request-access"});
        EXPECT_EQ(r.out, "{\"ok\":true,\"status\":\"full_access\"}\n") << static_cast<int>(state);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(h.store.requests, 1);
    }
}

TEST(EnsureAccess, RefusalNamesTheStateReadAfterTheRequest) {
    Harness h;
    // Starts as WriteOnly and turns into Denied during the request, so the two readings differ:
    // printing "denied" proves that the state is read again after the answer.
    h.opener.status = AccessState::WriteOnly;
    h.store.answerRequest = [&h](EventStore::AccessCompletion done) {
        std::thread([&h, done = std::move(done)] {
            h.opener.status = AccessState::Denied;
            done(false, std::nullopt);
        }).join();
    };
    Result r = h.run({"halvo-calendar", "request-access"});
    EXPECT_EQ(r.out, notGranted("denied"));
    EXPECT_EQ(r.status, 3);
}

TEST(EnsureAccess, NoAnswerBeforeTheDeadlineDoesNotGrant) {
    Harness h;
    h.opener.status = AccessState::NotDetermined;
    // Keeps the test short, since the command waits out this whole time when no answer comes.
    h.ctx.accessWait = std::chrono::milliseconds(20);
    EventStore::AccessCompletion pending;
    // Keeps the completion without calling it, so the command runs into its deadline and the test
    // can still answer once it has returned.
    h.store.answerRequest = [&](EventStore::AccessCompletion done) { pending = std::move(done); };
    Result r = h.run({"halvo-calendar", "request-access"});
    EXPECT_EQ(r.out, notGranted("not_determined"));
    EXPECT_EQ(r.status, 3);
    // An answer after the deadline must find its shared state still alive.
    pending(true, std::nullopt);
}
