#include "fakes/Harness.h"

#include <gtest/gtest.h>

using namespace halvo::calendar;
using namespace halvo::calendar::fake;

namespace {

const char* kRefused = "Calendar access is %s. Allow Halvo Brenn under System Settings \u2192 "
                       "Privacy & Security \u2192 Calendars.";

std::string errorLine(const std::string& message) {
    return "{\"error\":\"" + message + "\",\"ok\":false}\n";
}

std::string refused(const char* state) {
    char text[256];
    std::snprintf(text, sizeof text, kRefused, state);
    return errorLine(text);
}

std::string notGranted(const std::string& state) {
    return errorLine("Calendar access was not granted (status: " + state + ").");
}

} // namespace

TEST(Status, NamesEveryStateWithoutMakingTheStore) {
    const std::pair<int, const char*> states[] = {
        {0, "not_determined"}, {1, "restricted"}, {2, "denied"}, {3, "full_access"},
        {4, "write_only"},     {-1, "unknown"},   {7, "unknown"}};
    for (auto [state, name] : states) {
        Harness h;
        h.platform.status = state;
        Result r = h.run({"halvo-calendar", "status", "--foo", "bar"});
        EXPECT_EQ(r.out, std::string("{\"ok\":true,\"status\":\"") + name + "\"}\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(h.platform.storesMade, 0);
    }
}

TEST(EnsureAccess, FullAccessPassesWithoutARequest) {
    Harness h;
    Result r = h.run({"halvo-calendar", "request-access"});
    EXPECT_EQ(r.out, "{\"ok\":true,\"status\":\"full_access\"}\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(h.store.requests, 0);
    EXPECT_EQ(h.platform.storesMade, 0);
}

TEST(EnsureAccess, RestrictedAndDeniedFailWithoutARequest) {
    for (auto [state, name] : {std::pair{1, "restricted"}, std::pair{2, "denied"}}) {
        Harness h;
        h.platform.status = state;
        Result r = h.run({"halvo-calendar", "request-access"});
        EXPECT_EQ(r.out, refused(name));
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(h.store.requests, 0);
    }
}

TEST(EnsureAccess, GrantedRequestPassesEvenWithAnError) {
    for (int state : {0, 4, 9}) {
        Harness h;
        h.platform.status = state;
        h.store.answerRequest = [&h](EventStore::AccessCompletion done) {
            std::thread([&h, done = std::move(done)] {
                h.platform.status = 3;
                done(true, "something odd happened");
            }).join();
        };
        Result r = h.run({"halvo-calendar", "request-access"});
        EXPECT_EQ(r.out, "{\"ok\":true,\"status\":\"full_access\"}\n") << state;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(h.store.requests, 1);
    }
}

TEST(EnsureAccess, RefusalNamesTheStateReadAfterTheRequest) {
    Harness h;
    h.platform.status = 4;
    h.store.answerRequest = [&h](EventStore::AccessCompletion done) {
        std::thread([&h, done = std::move(done)] {
            h.platform.status = 2;
            done(false, std::nullopt);
        }).join();
    };
    Result r = h.run({"halvo-calendar", "request-access"});
    EXPECT_EQ(r.out, notGranted("denied"));
    EXPECT_EQ(r.status, 3);
}

TEST(EnsureAccess, NoAnswerBeforeTheDeadlineDoesNotGrant) {
    Harness h;
    h.platform.status = 0;
    h.ctx.accessWait = std::chrono::milliseconds(20);
    EventStore::AccessCompletion pending;
    h.store.answerRequest = [&](EventStore::AccessCompletion done) { pending = std::move(done); };
    Result r = h.run({"halvo-calendar", "request-access"});
    EXPECT_EQ(r.out, notGranted("not_determined"));
    EXPECT_EQ(r.status, 3);
    // An answer after the deadline must find its shared state still alive.
    pending(true, std::nullopt);
}
