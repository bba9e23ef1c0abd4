// What the built broker answers a caller it serves and one it refuses.
#pragma once

#include "support/signed_host.h"

#include <gtest/gtest.h>
#include <string>

namespace halvo::test {

// A request every served caller gets an answer to without reaching any
// keychain: validation stops it, with exit status 2.
inline const std::string kRequest = R"({"v":1})";
inline const std::string kServed =
    "{\"ok\":false,\"error\":\"invalid_request\",\"message\":\"op is missing\",\"v\":1}\n";
inline const std::string kDenied = "{\"ok\":false,\"error\":\"denied\",\"message\":\"only Halvo "
                                   "Brenn itself may use its keychain items\",\"v\":1}\n";

inline void ExpectServed(const HostResult& r, const std::string& what = {}) {
    EXPECT_EQ(r.out, kServed) << what;
    EXPECT_EQ(r.status, 2) << what;
    EXPECT_EQ(r.err, "") << what;
}

// Refused before a byte of the request was read.
inline void ExpectDenied(const HostResult& r, const std::string& what = {}) {
    EXPECT_EQ(r.out, kDenied) << what;
    EXPECT_EQ(r.status, 3) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.inputRead, 0u) << what;
}

} // namespace halvo::test
