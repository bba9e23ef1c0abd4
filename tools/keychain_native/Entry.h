// The broker's entry: the command line, then the fixed start-up order.
#pragma once

#include "Broker.h"
#include "Request.h"
#include "caller/Caller.h"

#include <functional>
#include <string>
#include <vector>

namespace halvo::keychain {

struct Platform {
    Keychain& keychain;
    ApprovalKeyLock& approvalKeyLock;
    ApprovalKeys& approvalKeys;
    Timer& timer;
    Notifications& notifications;
    caller::CodeSigning& codeSigning;
    caller::ProcessTable& processTable;
    // False when the process could not be made safe to hold secrets in (no
    // core file, no late debugger, standard descriptors in place).
    bool processHardened = true;
};

// arguments: the command line without the program name. identity: the host's
// and the broker's own signing identifiers. Returns the exit status.
int RunBroker(const std::vector<std::string>& arguments, Platform& platform,
              const ReadFunction& read, ReplyOutput& out, const caller::CallerTerms& identity);

// The same with the platform made only for a request: the version and a
// refused command line are answered without it. None: the request is refused
// as from a process that could not be made safe.
using PlatformSource = std::function<Platform*()>;
int RunBroker(const std::vector<std::string>& arguments, const PlatformSource& openPlatform,
              const ReadFunction& read, ReplyOutput& out, const caller::CallerTerms& identity);

} // namespace halvo::keychain
