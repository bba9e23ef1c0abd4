// Running the broker on one request, as the host application does: the one
// place that knows how the broker is started for these tests.
#pragma once

#include "support/keyring_session.h"
#include "support/signed_host.h"

#include <map>
#include <string>

namespace halvo::test {

struct BrokerReply {
    std::string line; // standard output: one JSON line
    int status = -1;  // exit status
};

// The broker is started by the signed host from inside its bundle, as the
// application starts it; one bundle serves every run of the test program.
inline BrokerReply RunBrokerProcess(const std::map<std::string, std::string>& environment,
                                    const std::string& request) {
    static const SignedHost host;
    HostResult r = host.run(request, environment);
    return {r.out, r.status};
}

inline BrokerReply RunBrokerProcess(const KeyringSession& session, const std::string& request) {
    return RunBrokerProcess(session.environment(), request);
}

} // namespace halvo::test
