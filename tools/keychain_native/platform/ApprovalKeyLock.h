// Copies of the broker serving one account at once would each find no
// approval key, make one and answer it, while only the last one stored stays:
// one copy at a time reads, makes and stores a key.
#pragma once

#include <memory>

namespace halvo::keychain {

// Released when destroyed.
class HeldLock {
public:
    virtual ~HeldLock() = default;
};

class ApprovalKeyLock {
public:
    virtual ~ApprovalKeyLock() = default;
    // Waits a bounded time for the lock; none when it could not be had.
    virtual std::unique_ptr<HeldLock> take() = 0;
};

} // namespace halvo::keychain
