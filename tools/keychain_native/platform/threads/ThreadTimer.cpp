#include "ThreadTimer.h"

#include <thread>

namespace halvo::keychain::threads {

void ThreadTimer::dispatchAfter(std::chrono::nanoseconds delay, std::function<void()> action) {
    auto deadline = std::chrono::steady_clock::now() + delay;
    std::thread([deadline, action = std::move(action)] {
        std::this_thread::sleep_until(deadline);
        action();
    }).detach();
}

} // namespace halvo::keychain::threads
