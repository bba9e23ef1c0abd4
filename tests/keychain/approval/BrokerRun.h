// How the approval tests reach the broker: one request in, the reply line and
// the exit status out. For now the broker runs as the test broker with a
// passing caller check; this is the one place that changes when the requests
// go through the signed test host instead.
#pragma once

#include "support/process.h"

#include <map>
#include <string>

namespace halvo::keychain::testing {

struct BrokerReply {
    std::string line;   // standard output: the reply and its line feed
    int status = -1;    // exit status
    std::string errors; // standard error, which the broker never writes
};

inline BrokerReply runBroker(const std::string& request,
                             const std::map<std::string, std::string>& env) {
    test::ProcessResult r = test::runProcess({TEST_BROKER}, env, request);
    return {r.out, r.status, r.err};
}

} // namespace halvo::keychain::testing
