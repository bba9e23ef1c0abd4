// A one-shot delayed action on another thread.
#pragma once

#include <chrono>
#include <functional>

namespace halvo::keychain {

class Timer {
public:
    virtual ~Timer() = default;
    // Runs action once, on a thread other than the caller's, no earlier than
    // delay from now. Never cancelled; the process may end before it runs.
    // False, with the action dropped, when it cannot be scheduled at all.
    virtual bool dispatchAfter(std::chrono::nanoseconds delay, std::function<void()> action) = 0;
};

} // namespace halvo::keychain
