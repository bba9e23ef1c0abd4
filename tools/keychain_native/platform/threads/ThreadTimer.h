// The timer served by a detached thread that sleeps until the deadline. The
// process does not wait for it: ending the process ends a timer not yet fired.
#pragma once

#include "../Timer.h"

namespace halvo::keychain::threads {

class ThreadTimer final : public Timer {
public:
    void dispatchAfter(std::chrono::nanoseconds delay, std::function<void()> action) override;
};

} // namespace halvo::keychain::threads
