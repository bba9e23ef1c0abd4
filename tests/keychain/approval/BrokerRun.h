// How the approval tests reach the broker: one request in, the reply line and
// the exit status out, with the broker started by the signed host from inside
// its bundle, as the application starts it.
#pragma once

#include "support/signed_host.h"

#include <map>
#include <string>

namespace halvo::keychain::testing {

struct BrokerReply {
    std::string line;   // standard output: the reply and its line feed
    int status = -1;    // exit status
    std::string errors; // standard error, which the broker never writes
};

// One bundle serves every run of the test program.
inline const test::SignedHost& Host() {
    static const test::SignedHost host;
    return host;
}

inline BrokerReply runBroker(const std::string& request,
                             const std::map<std::string, std::string>& env) {
    test::HostResult r = Host().run(request, env);
    return {r.out, r.status, r.err};
}

} // namespace halvo::keychain::testing
