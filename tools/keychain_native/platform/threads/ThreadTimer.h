// The timer served by a detached thread that sleeps until the deadline. The
// process does not wait for it: ending the process ends a timer not yet fired.
#pragma once

#include "../Timer.h"

#include <mutex>
#include <optional>

namespace halvo::keychain::threads {

class ThreadTimer final : public Timer {
public:
    bool dispatchAfter(std::chrono::nanoseconds delay, std::function<void()> action) override;

    // The deadline of the action armed last, if any: what a prompt started
    // after it has left before the action cuts it short.
    std::optional<std::chrono::steady_clock::time_point> lastDeadline() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> lastDeadline_;
};

} // namespace halvo::keychain::threads
