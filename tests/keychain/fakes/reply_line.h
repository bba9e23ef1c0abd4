// Reads back what the broker wrote: exactly one compact JSON line.
#pragma once

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace halvo::keychain::fakes {

inline nlohmann::json OnlyReply(const std::string& bytes) {
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 1) << bytes;
    EXPECT_TRUE(!bytes.empty() && bytes.back() == '\n') << bytes;
    auto reply = nlohmann::json::parse(bytes, nullptr, false);
    EXPECT_TRUE(reply.is_object()) << bytes;
    if (reply.is_object()) {
        EXPECT_EQ(reply.value("v", 0), 1) << bytes;
    }
    return reply;
}

// The error reply's code and message, "ok" checked false.
inline std::pair<std::string, std::string> ErrorOf(const nlohmann::json& reply) {
    EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
    return {reply.value("error", ""), reply.value("message", "")};
}

} // namespace halvo::keychain::fakes
