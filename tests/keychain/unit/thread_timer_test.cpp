// The timer that serves "approve": the action runs once, on another thread.
#include "platform/threads/ThreadTimer.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace halvo::keychain {
namespace {

// Exercises the real ThreadTimer with the steady clock and real threads. An action hands its
// result back through a promise, and the test blocks on the matching future until the action has
// run.
TEST(ThreadTimer, RunsTheActionOnAnotherThread) {
    threads::ThreadTimer timer;
    // The action holds its own share of the promise, so it stays alive while set_value is
    // finishing on the other thread, even if the test has already moved on.
    auto ran = std::make_shared<std::promise<std::thread::id>>();
    auto result = ran->get_future();
    timer.dispatchAfter(std::chrono::nanoseconds(0),
                        [ran] { ran->set_value(std::this_thread::get_id()); });
    EXPECT_NE(result.get(), std::this_thread::get_id());
}

TEST(ThreadTimer, KnowsTheDeadlineArmedLast) {
    threads::ThreadTimer timer;
    EXPECT_FALSE(timer.lastDeadline());
    auto before = std::chrono::steady_clock::now();
    timer.dispatchAfter(std::chrono::seconds(30), [] {});
    auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(timer.lastDeadline());
    // The deadline is computed somewhere between the two clock readings, so it must lie between
    // each of them plus 30 seconds.
    EXPECT_GE(*timer.lastDeadline(), before + std::chrono::seconds(30));
    EXPECT_LE(*timer.lastDeadline(), after + std::chrono::seconds(30));
}

TEST(ThreadTimer, NeverFiresBeforeItsDelay) {
    threads::ThreadTimer timer;
    // The same timer is armed a second time after its first action has fired.
    for (auto delay : {std::chrono::milliseconds(1), std::chrono::milliseconds(30)}) {
        auto fired = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
        auto result = fired->get_future();
        // Read before arming, so the measured span can only be longer than the delay when the
        // timer is right.
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(timer.dispatchAfter(
            delay, [fired] { fired->set_value(std::chrono::steady_clock::now()); }));
        EXPECT_GE(result.get() - start, delay);
    }
}

} // namespace
} // namespace halvo::keychain
