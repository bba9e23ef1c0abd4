// Running the broker on one request, as the host application does: the one
// place that knows how the broker is started for these tests.
#pragma once

#include "support/keyring_session.h"
#include "support/process.h"

#include <cstdlib>
#include <map>
#include <string>

namespace halvo::test {

struct BrokerReply {
    std::string line; // standard output: one JSON line
    int status = -1;  // exit status
};

inline BrokerReply RunBroker(std::map<std::string, std::string> environment,
                             const std::string& request) {
    // A sanitizer build's broker checks itself as strictly as the tests do.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) environment.emplace(name, value);
    ProcessResult r = runProcess({PASSING_BROKER}, environment, request);
    return {r.out, r.status};
}

inline BrokerReply RunBroker(const KeyringSession& session, const std::string& request) {
    return RunBroker(session.environment(), request);
}

} // namespace halvo::test
