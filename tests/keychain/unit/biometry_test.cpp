// "biometry_status": what could confirm, asked once, without prompting or failing.
#include "fakes/fakes.h"
#include "fakes/reply_line.h"
#include "ops/Biometry.h"

#include <gtest/gtest.h>

namespace halvo::keychain {
namespace {

using namespace fakes;
using nlohmann::json;

// Feeds a made-up set of confirmation abilities to the status operation and returns its reply.
// Every use also checks that the operation exits with 0, asks the key hardware once and leaves the
// keychain untouched.
json Status(const Confirmations& can) {
    Harness h;
    h.keys.can = can;
    EXPECT_EQ(BiometryStatus(h.broker, Checked().request), 0);
    EXPECT_EQ(h.keys.calls, 1);
    EXPECT_TRUE(h.keychain.log.empty());
    return OnlyReply(h.out.bytes);
}

TEST(BiometryStatus, NamesWhyBiometryCannotBeUsed) {
    const std::pair<Biometry, const char*> rows[] = {
        {Biometry::Available, "available"},
        {Biometry::LockedOut, "locked_out"},
        {Biometry::NotEnrolled, "not_enrolled"},
        {Biometry::NoHardware, "no_hardware"},
    };
    for (const auto& [biometry, name] : rows) {
        // Only the middle value varies, so the name in the reply can come from nothing else.
        auto reply = Status({true, biometry, true});
        EXPECT_EQ(reply.value("biometry", ""), name);
        EXPECT_EQ(reply.value("ok", false), true);
    }
}

TEST(BiometryStatus, TheDeviceOwnerConfirmsByPresenceOrByAScan) {
    // The initialisers give presence, biometry and Secure Enclave in that order. "device_owner" is
    // true when presence works or biometry is Available: {false, Available} gives true, {false,
    // NotEnrolled} gives false, because an unenrolled reader cannot confirm anyone.
    struct Row {
        Confirmations can;
        json expected;
    } rows[] = {
        {{true, Biometry::NoHardware, false}, json::parse(R"({"ok":true,"biometry":"no_hardware",
            "device_owner":true,"secure_enclave":false,"v":1})")},
        {{false, Biometry::Available, true}, json::parse(R"({"ok":true,"biometry":"available",
            "device_owner":true,"secure_enclave":true,"v":1})")},
        {{false, Biometry::NotEnrolled, true}, json::parse(R"({"ok":true,"biometry":"not_enrolled",
            "device_owner":false,"secure_enclave":true,"v":1})")},
        {{false, Biometry::LockedOut, false}, json::parse(R"({"ok":true,"biometry":"locked_out",
            "device_owner":false,"secure_enclave":false,"v":1})")},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Status(row.can), row.expected);
}

} // namespace
} // namespace halvo::keychain
