// Small helpers of the keychain tests that run inside a keyring session.
#pragma once

#include "support/keyring_session.h"

#include <chrono>
#include <string>

namespace halvo::test {

// An item's label as another libsecret client (secret-tool) sees it.
inline std::string LabelOf(const KeyringSession& session, const std::string& service,
                           const std::string& account) {
    auto r = session.run({"secret-tool", "search", "service", service, "account", account});
    auto at = r.out.find("label = ");
    if (at == std::string::npos) return "<none>";
    return r.out.substr(at + 8, r.out.find('\n', at) - at - 8);
}

// A broker run that waited on nothing ends well within this, even on a loaded
// sanitizer build; one that waited on a prompt, a service's activation (25 s)
// or a call's timeout (5 s) does not.
constexpr std::chrono::seconds kWithoutWaiting{4};

template <class F> std::chrono::milliseconds Timed(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

} // namespace halvo::test
