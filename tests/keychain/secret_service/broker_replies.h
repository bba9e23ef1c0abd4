// The requests the keychain tests send the broker and the replies they expect.
#pragma once

#include "Base64.h"
#include "broker_run.h"
#include "session_tools.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace halvo::test {

// Tests use this name itself or add a suffix to it, such as ".race", to keep their items apart.
inline const std::string kRoot = SERVICE_ROOT;

// Passes the length along with the pointer, so NUL bytes are encoded too. SetRequest and Got both
// use it, so a secret sent and the same secret expected back have the same text.
inline std::string Base64(const std::string& bytes) {
    return halvo::keychain::Base64Encode(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// For the operations that need only the two names. Both must be valid UTF-8, or dump() throws.
inline std::string Request(const std::string& op, const std::string& service,
                           const std::string& account) {
    return nlohmann::json{{"v", 1}, {"op", op}, {"service", service}, {"account", account}}.dump();
}

inline std::string SetRequest(const std::string& service, const std::string& account,
                              const std::string& secret, std::optional<std::string> label = {}) {
    nlohmann::json request{{"v", 1},
                           {"op", "set"},
                           {"service", service},
                           {"account", account},
                           {"secret_b64", Base64(secret)}};
    // Without a label the field is left out altogether, while an empty label would still be sent
    // as "".
    if (label) request["label"] = *label;
    return request.dump();
}

// Tests compare whole objects with these replies, so a missing or extra field fails as surely as a
// wrong value, but the order of keys does not matter.
inline const nlohmann::json kOk = {{"ok", true}, {"v", 1}};
inline const nlohmann::json kNotFound = {{"ok", false},
                                         {"error", "not_found"},
                                         {"message", "no such item"},
                                         {"status", -25300},
                                         {"v", 1}};
inline const nlohmann::json kUnavailable = {{"ok", false},
                                            {"error", "locked"},
                                            {"message", "no keychain is available"},
                                            {"status", -25291},
                                            {"v", 1}};
inline const nlohmann::json kInteraction = {
    {"ok", false},
    {"error", "interaction_required"},
    {"message", "the keychain is locked or would ask for permission"},
    {"status", -25308},
    {"v", 1}};

// Got("x") expects "eA==" as secret_b64.
inline nlohmann::json Got(const std::string& secret) {
    return {{"ok", true}, {"secret_b64", Base64(secret)}, {"v", 1}};
}

// The reply as JSON, after checking that it is one line from a run that ran.
inline nlohmann::json Answer(const BrokerReply& reply) {
    EXPECT_EQ(reply.status, 0) << reply.line;
    EXPECT_EQ(std::count(reply.line.begin(), reply.line.end(), '\n'), 1) << reply.line;
    // Together with the count above, this puts the single newline at the very end: "{}\n" passes,
    // while "{}" and "{}\n\n" fail.
    EXPECT_TRUE(reply.line.ends_with('\n')) << reply.line;
    // Text that is not JSON gives a discarded value rather than an exception, and the caller's
    // comparison then fails.
    return nlohmann::json::parse(reply.line, nullptr, false);
}

// The reply of a run that waited on nothing: no prompt, no activation, no
// call's timeout.
inline nlohmann::json AnswerWithoutWaiting(const std::map<std::string, std::string>& environment,
                                           const std::string& request) {
    BrokerReply reply;
    auto elapsed = Timed([&] { reply = RunBrokerProcess(environment, request); });
    // A late reply fails even when its content is right, since a timeout inside the broker can end
    // in the same answer.
    EXPECT_LT(elapsed, kWithoutWaiting) << request;
    return Answer(reply);
}

} // namespace halvo::test
