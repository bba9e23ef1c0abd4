// What an operation reaches: the platform through its ports, the reply
// output, and the build setting ServiceRoot.
#pragma once

#include "Reply.h"
#include "platform/ApprovalKeyLock.h"
#include "platform/ApprovalKeys.h"
#include "platform/Keychain.h"
#include "platform/Notifications.h"
#include "platform/Timer.h"

#include <string>

namespace halvo::keychain {

struct Broker {
    Keychain& keychain;
    ApprovalKeyLock& approvalKeyLock;
    ApprovalKeys& approvalKeys;
    Timer& timer;
    Notifications& notifications;
    ReplyOutput& out;
    std::string serviceRoot;
};

} // namespace halvo::keychain
