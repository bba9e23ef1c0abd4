// "approve": the challenge check, the key lookup, the timed confirmation and
// the naming of every way it can end without a signature.
#include "fakes/Fakes.h"
#include "fakes/ReplyLine.h"
#include "ops/approve.h"

#include <gtest/gtest.h>

namespace halvo::keychain {
namespace {

using namespace fakes;
using nlohmann::json;

// Drives Approve from the challenge check through the key lookup, the timer and the signature,
// with fakes standing in for the platform. The order matters and is tested by what a failed step
// leaves untouched: a bad challenge reaches no keychain call, a missing key arms no timer, and a
// timer that cannot start means the key is never opened. The timer and the signature share one
// authentication context, so a passed deadline can end a blocked prompt. A refused challenge
// returns 2, while later failures return 0 with an error code in the reply.
const std::string kRoot = Harness::kRoot;
// The uneven spacing is deliberate: a copy parsed and written out again would differ in its bytes,
// so a signature over such a copy would not pass the exact comparison.
const std::string kChallenge = "{ \"nonce\": 7,\"purpose\" : \"halvo.task-permission.v1\"}";

std::vector<std::uint8_t> Data(const std::string& s) {
    return {s.begin(), s.end()};
}

struct ApproveTest : testing::Test {
    Harness h;
    // Each test starts with a token that opens a key; tests of lookup failures clear or overwrite
    // it.
    ApproveTest() { h.keychain.put(kRoot, "acct", FakeKeys::token(3, 1)); }
    int approve(const std::string& message = kChallenge, double timeout = 30) {
        return Approve(h.broker, kRoot, "acct", Data(message), "Allow it", timeout);
    }
    json reply() { return OnlyReply(h.out.bytes); }
};

TEST_F(ApproveTest, SignsTheExactChallengeBytesWithAFreshContextAndArmedTimer) {
    EXPECT_EQ(approve(kChallenge, 7.5), 0);
    EXPECT_EQ(
        reply(),
        (json{{"ok", true},
              {"signature_b64",
               "c2lnOnsgIm5vbmNlIjogNywicHVycG9zZSIgOiAiaGFsdm8udGFzay1wZXJtaXNzaW9uLnYxIn0="},
              {"v", 1}}));
    EXPECT_EQ(h.keys.signedMessages, std::vector<std::string>{kChallenge});
    ASSERT_EQ(h.timer.delays.size(), 1u);
    // 7.5 seconds are 7,500,000,000 nanoseconds, so the fraction must survive the conversion;
    // whole seconds would give 7 or 8.
    EXPECT_EQ(h.timer.delays[0], std::chrono::nanoseconds(7'500'000'000));

    auto context = h.authentication.contexts.back();
    EXPECT_EQ(context->reason, "Allow it");
    // With no reuse period, an earlier unlock cannot stand in for this confirmation.
    EXPECT_EQ(context->reuseDuration, 0.0);
    EXPECT_FALSE(context->interactionNotAllowed);
    // The key must be opened with the same context that the timer invalidates, or the deadline
    // could not end the signature call.
    EXPECT_EQ(h.keys.restoreContexts.back(), context);
    // A successful signature does not invalidate the context itself, so the count goes from 0 to 1
    // only when the timer fires below. By then Approve has returned, so the callback cannot depend
    // on its locals.
    EXPECT_EQ(context->invalidations, 0);

    // The timer may still fire after the reply; it only ends the context.
    h.timer.fire();
    EXPECT_EQ(context->invalidations, 1);
}

TEST_F(ApproveTest, NoSignatureWhenTheTimerCannotStart) {
    // Without a deadline the prompt could wait without end, so Approve gives up before it opens
    // the key. The reply is the same as for a person who did not confirm.
    h.timer.available = false;
    EXPECT_EQ(approve(), 0);
    auto [code, message] = ErrorOf(reply());
    EXPECT_EQ(code, "failed");
    EXPECT_EQ(message, "the person did not confirm");
    EXPECT_TRUE(h.keys.signedMessages.empty());
    EXPECT_TRUE(h.keys.restoreContexts.empty());
}

TEST_F(ApproveTest, RefusesAnythingButATaskPermissionChallenge) {
    // The right object inside an array, a missing purpose, a purpose in other letter case, a
    // number as purpose, a truncated object, the bare string and plain text. The purpose has to be
    // a string member of the top-level object and match exactly.
    const char* refused[] = {
        "[{\"purpose\":\"halvo.task-permission.v1\"}]",
        "{\"other\":1}",
        "{\"purpose\":\"Halvo.Task-Permission.V1\"}",
        "{\"purpose\":1}",
        "{\"purpose\":\"halvo.task-permission.v1\"",
        "\"halvo.task-permission.v1\"",
        "not json",
    };
    for (const char* message : refused) {
        Harness x;
        EXPECT_EQ(Approve(x.broker, kRoot, "acct", Data(message), "r", 60), 2) << message;
        EXPECT_EQ(OnlyReply(x.out.bytes), json::parse(R"({"ok":false,"error":"invalid_request",
            "message":"not a task-permission challenge","v":1})"));
        // An empty log and no context show that the check comes before any keychain access or
        // prompt.
        EXPECT_TRUE(x.keychain.log.empty());
        EXPECT_TRUE(x.authentication.contexts.empty());
    }
}

TEST_F(ApproveTest, WithoutAKey) {
    h.keychain.items.clear();
    EXPECT_EQ(approve(), 0);
    EXPECT_EQ(reply(), json::parse(R"({"ok":false,"error":"no_key","message":"no approval key",
                                       "status":-25300,"v":1})"));
    // The lookup's status ends the operation here, so neither the key service nor the timer is
    // touched.
    EXPECT_EQ(h.keys.calls, 0);
    EXPECT_TRUE(h.timer.delays.empty());
}

TEST_F(ApproveTest, KeyLookupFailures) {
    h.keychain.copyStatus = errSecInteractionNotAllowed;
    EXPECT_EQ(approve(), 0);
    EXPECT_EQ(reply().value("error", ""), "interaction_required");

    Harness x;
    x.keychain.put(kRoot, "acct", "t");
    // The lookup itself succeeds but returns something other than data. There is no failing status
    // to report, so the reply has no status field.
    x.keychain.resultIsNotData = true;
    EXPECT_EQ(Approve(x.broker, kRoot, "acct", Data(kChallenge), "r", 60), 0);
    EXPECT_EQ(OnlyReply(x.out.bytes), json::parse(R"({"ok":false,"error":"os_error",
        "message":"keychain error","v":1})"));
}

TEST_F(ApproveTest, TokenThatOpensNoKeyAfterTheTimerIsArmed) {
    h.keychain.put(kRoot, "acct", "not a token");
    EXPECT_EQ(approve(), 0);
    EXPECT_EQ(reply(), json::parse(R"({"ok":false,"error":"key_invalid",
        "message":"the approval key could not be opened","v":1})"));
    // The timer is armed before the token is opened, so one delay is recorded although nothing was
    // signed.
    EXPECT_EQ(h.timer.delays.size(), 1u);
}

// One way for the signature call to fail, with the code the reply must give. An empty error means
// that the call failed without saying why.
struct Outcome {
    const char* name;
    bool deadlinePasses; // the timer fires while the signature call is blocked
    std::optional<PlatformError> error;
    const char* code;
};

// GoogleTest finds this by argument-dependent lookup and prints the code in place of the struct's
// raw bytes.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << o.code;
}

class SigningFailure : public testing::TestWithParam<Outcome> {};

TEST_P(SigningFailure, IsNamed) {
    const Outcome& o = GetParam();
    Harness h;
    h.keychain.put(kRoot, "acct", FakeKeys::token(3, 1));
    // The lambda holds references to the harness and the row, which both outlive the Approve call
    // that runs it.
    h.keys.signer = [&](const FakePrivateKey& key) {
        if (o.deadlinePasses) {
            // Firing from inside the signer plays a deadline that passes while the prompt is open.
            // The context is already invalidated when the signer returns its error.
            h.timer.fire();
            EXPECT_EQ(dynamic_cast<FakeContext&>(*key.context).invalidations, 1);
        }
        return SignatureResult{std::nullopt, o.error};
    };
    EXPECT_EQ(Approve(h.broker, kRoot, "acct", Data(kChallenge), "r", 5), 0);
    EXPECT_EQ(OnlyReply(h.out.bytes), (json{{"ok", false},
                                            {"error", o.code},
                                            {"message", "the person did not confirm"},
                                            {"v", 1}}));
}

constexpr auto LA = ErrorDomain::LAErrorDomain;
constexpr auto OS = ErrorDomain::Keychain;

// A passed deadline wins over whatever error follows: -2 is timed_out after it and cancelled
// without it. Otherwise the code counts only together with its domain: -128 is cancelled from the
// keychain but failed from LAErrorDomain, and -2 from another domain is key_invalid.
INSTANTIATE_TEST_SUITE_P(
    Rows, SigningFailure,
    testing::Values(
        Outcome{"deadline then cancel", true, PlatformError{LA, -2}, "timed_out"},
        Outcome{"deadline then any error", true, PlatformError{OS, -25293}, "timed_out"},
        Outcome{"deadline then no error", true, std::nullopt, "timed_out"},
        Outcome{"app cancel", false, PlatformError{LA, -9}, "cancelled"},
        Outcome{"lockout", false, PlatformError{LA, -8}, "locked_out"},
        Outcome{"not enrolled", false, PlatformError{LA, -7}, "not_enrolled"},
        Outcome{"not available", false, PlatformError{LA, -6}, "no_hardware"},
        Outcome{"passcode not set", false, PlatformError{LA, -5}, "failed"},
        Outcome{"system cancel", false, PlatformError{LA, -4}, "cancelled"},
        Outcome{"fallback", false, PlatformError{LA, -3}, "cancelled"},
        Outcome{"user cancel", false, PlatformError{LA, -2}, "cancelled"},
        Outcome{"authentication failed", false, PlatformError{LA, -1}, "failed"},
        Outcome{"invalidated", false, PlatformError{LA, -10}, "failed"},
        Outcome{"LA code that is a keychain status", false, PlatformError{LA, -128}, "failed"},
        Outcome{"keychain cancel", false, PlatformError{OS, -128}, "cancelled"},
        Outcome{"keychain auth failed", false, PlatformError{OS, -25293}, "failed"},
        Outcome{"other domain -2", false, PlatformError{ErrorDomain::Other, -2}, "key_invalid"},
        Outcome{"other status", false, PlatformError{OS, -25300}, "key_invalid"},
        Outcome{"no error object", false, std::nullopt, "key_invalid"}),
    [](const testing::TestParamInfo<Outcome>& param) {
        std::string name = param.param.name;
        // GoogleTest accepts only letters, digits and underscores in these names, and they must be
        // unique after the change: "other domain -2" becomes "other_domain__2". The cast keeps
        // isalnum from getting a negative value.
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

} // namespace
} // namespace halvo::keychain
