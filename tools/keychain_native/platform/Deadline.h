// The end of the time the person has to confirm. The timer passes it on a
// thread of its own; a wait in progress learns of it through its ending.
#pragma once

#include <functional>
#include <mutex>

namespace halvo::keychain {

class Deadline {
public:
    // Once; later calls do nothing.
    void pass() {
        std::function<void()> end;
        {
            std::lock_guard lock(mutex_);
            if (passed_) return;
            passed_ = true;
            end = end_;
        }
        if (end) end();
    }

    bool passed() const {
        std::lock_guard lock(mutex_);
        return passed_;
    }

    // Run when the deadline passes, or at once if it has; it may run after
    // the wait it ends is over, so it owns what it needs.
    void onPass(std::function<void()> end) {
        {
            std::lock_guard lock(mutex_);
            if (!passed_) {
                end_ = std::move(end);
                return;
            }
        }
        end();
    }

private:
    mutable std::mutex mutex_;
    bool passed_ = false;
    std::function<void()> end_;
};

} // namespace halvo::keychain
