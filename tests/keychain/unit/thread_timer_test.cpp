// The timer that serves "approve": the action runs once, on another thread.
#include "platform/threads/ThreadTimer.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace halvo::keychain {
namespace {

TEST(ThreadTimer, RunsTheActionOnAnotherThread) {
    threads::ThreadTimer timer;
    auto ran = std::make_shared<std::promise<std::thread::id>>();
    auto result = ran->get_future();
    timer.dispatchAfter(std::chrono::nanoseconds(0),
                        [ran] { ran->set_value(std::this_thread::get_id()); });
    EXPECT_NE(result.get(), std::this_thread::get_id());
}

} // namespace
} // namespace halvo::keychain
