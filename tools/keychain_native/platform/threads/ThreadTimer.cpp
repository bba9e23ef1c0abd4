#include "ThreadTimer.h"

#include <thread>

namespace halvo::keychain::threads {

void ThreadTimer::dispatchAfter(std::chrono::nanoseconds delay, std::function<void()> action) {
    auto deadline = std::chrono::steady_clock::now() + delay;
    {
        std::lock_guard lock(mutex_);
        lastDeadline_ = deadline;
    }
    std::thread([deadline, action = std::move(action)] {
        std::this_thread::sleep_until(deadline);
        action();
    }).detach();
}

std::optional<std::chrono::steady_clock::time_point> ThreadTimer::lastDeadline() const {
    std::lock_guard lock(mutex_);
    return lastDeadline_;
}

} // namespace halvo::keychain::threads
