#include "ThreadTimer.h"

#include <exception>
#include <thread>

namespace halvo::keychain::threads {

bool ThreadTimer::dispatchAfter(std::chrono::nanoseconds delay, std::function<void()> action) {
    auto deadline = std::chrono::steady_clock::now() + delay;
    try {
        std::thread([deadline, action = std::move(action)] {
            // sleep_until may wake early on a signal; only the clock decides.
            while (std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_until(deadline);
            action();
        }).detach();
    } catch (const std::exception&) {
        // No thread to be had (thread limits, low memory).
        return false;
    }
    std::lock_guard lock(mutex_);
    lastDeadline_ = deadline;
    return true;
}

std::optional<std::chrono::steady_clock::time_point> ThreadTimer::lastDeadline() const {
    std::lock_guard lock(mutex_);
    return lastDeadline_;
}

} // namespace halvo::keychain::threads
