// "biometry_status": three questions, none of which prompts or fails.
#include "fakes/Fakes.h"
#include "fakes/ReplyLine.h"
#include "ops/Biometry.h"

#include <gtest/gtest.h>

namespace halvo::keychain {
namespace {

using namespace fakes;

TEST(BiometryStatus, NamesWhyBiometryCannotBeUsed) {
    struct Row {
        bool possible;
        std::optional<PlatformError> error;
        const char* biometry;
    } rows[] = {
        {true, std::nullopt, "available"},
        {false, PlatformError{ErrorDomain::LAErrorDomain, -8}, "locked_out"},
        {false, PlatformError{ErrorDomain::LAErrorDomain, -7}, "not_enrolled"},
        {false, PlatformError{ErrorDomain::LAErrorDomain, -6}, "no_hardware"},
        {false, PlatformError{ErrorDomain::LAErrorDomain, -5}, "passcode_not_set"},
        {false, PlatformError{ErrorDomain::Other, -6}, "no_hardware"}, // any domain
        {false, PlatformError{ErrorDomain::LAErrorDomain, -9}, "unavailable"},
        {false, PlatformError{ErrorDomain::LAErrorDomain, -10}, "unavailable"},
        {false, std::nullopt, "unavailable"},
    };
    for (const Row& row : rows) {
        Harness h;
        h.authentication.biometryPossible = row.possible;
        h.authentication.biometryError = row.error;
        EXPECT_EQ(BiometryStatus(h.broker), 0);
        auto reply = OnlyReply(h.out.bytes);
        EXPECT_EQ(reply.value("biometry", ""), row.biometry);
        EXPECT_EQ(reply.value("ok", false), true);
    }
}

TEST(BiometryStatus, EachQuestionOnItsOwnContextAndAThrowAwayKey) {
    Harness h;
    h.authentication.biometryPossible = false;
    h.authentication.deviceOwnerPossible = true;
    h.keys.hardware = false;
    EXPECT_EQ(BiometryStatus(h.broker), 0);
    EXPECT_EQ(OnlyReply(h.out.bytes), nlohmann::json::parse(R"({"ok":true,"biometry":"unavailable",
        "device_owner":true,"secure_enclave":false,"v":1})"));
    ASSERT_EQ(h.authentication.contexts.size(), 2u);
    EXPECT_EQ(h.authentication.contexts[0]->errorSlotGiven, std::vector<bool>{true});
    EXPECT_EQ(h.authentication.contexts[1]->errorSlotGiven, std::vector<bool>{false});
    ASSERT_EQ(h.keys.randomKeyRequests.size(), 1u);
    EXPECT_FALSE(h.keys.randomKeyRequests[0].permanent);
    EXPECT_EQ(h.keys.randomKeyRequests[0].accessControl, nullptr);

    Harness able;
    able.authentication.deviceOwnerPossible = false;
    BiometryStatus(able.broker);
    EXPECT_EQ(OnlyReply(able.out.bytes), nlohmann::json::parse(R"({"ok":true,"biometry":"available",
        "device_owner":false,"secure_enclave":true,"v":1})"));
    EXPECT_TRUE(able.keychain.log.empty());
}

} // namespace
} // namespace halvo::keychain
