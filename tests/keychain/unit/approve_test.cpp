// "approve": the challenge check, the key lookup, the timed confirmation and
// the naming of every way it can end without a signature.
#include "fakes/Fakes.h"
#include "fakes/ReplyLine.h"
#include "ops/Approve.h"

#include <gtest/gtest.h>

namespace halvo::keychain {
namespace {

using namespace fakes;
using nlohmann::json;

const std::string kRoot = Harness::kRoot;
const std::string kChallenge = "{ \"nonce\": 7,\"purpose\" : \"halvo.task-permission.v1\"}";

std::vector<std::uint8_t> Data(const std::string& s) {
    return {s.begin(), s.end()};
}

struct ApproveTest : testing::Test {
    Harness h;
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
    EXPECT_EQ(h.timer.delays[0], std::chrono::nanoseconds(7'500'000'000));

    auto context = h.authentication.contexts.back();
    EXPECT_EQ(context->reason, "Allow it");
    EXPECT_EQ(context->reuseDuration, 0.0);
    EXPECT_FALSE(context->interactionNotAllowed);
    EXPECT_EQ(h.keys.restoreContexts.back(), context);
    EXPECT_EQ(context->invalidations, 0);

    // The timer may still fire after the reply; it only ends the context.
    h.timer.fire();
    EXPECT_EQ(context->invalidations, 1);
}

TEST_F(ApproveTest, NoSignatureWhenTheTimerCannotStart) {
    h.timer.available = false;
    EXPECT_EQ(approve(), 0);
    auto [code, message] = ErrorOf(reply());
    EXPECT_EQ(code, "failed");
    EXPECT_EQ(message, "the person did not confirm");
    EXPECT_TRUE(h.keys.signedMessages.empty());
    EXPECT_TRUE(h.keys.restoreContexts.empty());
}

TEST_F(ApproveTest, RefusesAnythingButATaskPermissionChallenge) {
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
        EXPECT_TRUE(x.keychain.log.empty());
        EXPECT_TRUE(x.authentication.contexts.empty());
    }
}

TEST_F(ApproveTest, WithoutAKey) {
    h.keychain.items.clear();
    EXPECT_EQ(approve(), 0);
    EXPECT_EQ(reply(), json::parse(R"({"ok":false,"error":"no_key","message":"no approval key",
                                       "status":-25300,"v":1})"));
    EXPECT_EQ(h.keys.calls, 0);
    EXPECT_TRUE(h.timer.delays.empty());
}

TEST_F(ApproveTest, KeyLookupFailures) {
    h.keychain.copyStatus = errSecInteractionNotAllowed;
    EXPECT_EQ(approve(), 0);
    EXPECT_EQ(reply().value("error", ""), "interaction_required");

    Harness x;
    x.keychain.put(kRoot, "acct", "t");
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
    EXPECT_EQ(h.timer.delays.size(), 1u);
}

// A key that could not be checked now is no invalid key: the host would
// replace a key it registered.
TEST_F(ApproveTest, AKeyThatCannotBeCheckedNowIsATryAgainFailure) {
    struct Row {
        NoKey failure;
        json expected;
    } rows[] = {
        {NoKey::Unavailable,
         json::parse(R"({"ok":false,"error":"locked","message":"no keychain is available",
                         "status":-25291,"v":1})")},
        {NoKey::NoHardware, json::parse(R"({"ok":false,"error":"key_invalid",
                                           "message":"the approval key could not be opened","v":1})")},
        {NoKey::OpensNoKey, json::parse(R"({"ok":false,"error":"key_invalid",
                                           "message":"the approval key could not be opened","v":1})")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.failure));
        Harness x;
        x.keychain.put(kRoot, "acct", FakeKeys::token(3, kSecAccessControlBiometryCurrentSet));
        x.keys.restoreFailure = row.failure;
        EXPECT_EQ(Approve(x.broker, kRoot, "acct", Data(kChallenge), "r", 60), 0);
        EXPECT_EQ(OnlyReply(x.out.bytes), row.expected);
        EXPECT_TRUE(x.keys.signedMessages.empty());
        EXPECT_TRUE(x.notifications.shown.empty());
    }
}

// Failures of the key hardware rather than of the person are answered as
// keychain statuses, unless the deadline passed first.
TEST(ApproveHardware, BusyAndNotAllowedSignaturesAreKeychainStatuses) {
    struct Row {
        bool deadlinePasses;
        PlatformError error;
        json expected;
    } rows[] = {
        {false,
         {ErrorDomain::Keychain, errSecNotAvailable},
         json::parse(R"({"ok":false,"error":"locked","message":"no keychain is available",
                         "status":-25291,"v":1})")},
        {false,
         {ErrorDomain::Keychain, errSecMissingEntitlement},
         json::parse(R"({"ok":false,"error":"denied","message":"access denied",
                         "status":-25293,"v":1})")},
        {true,
         {ErrorDomain::Keychain, errSecNotAvailable},
         json::parse(R"({"ok":false,"error":"timed_out","message":"the person did not confirm",
                         "v":1})")},
        {false,
         {ErrorDomain::LAErrorDomain, errSecNotAvailable},
         json::parse(R"({"ok":false,"error":"failed","message":"the person did not confirm",
                         "v":1})")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected.dump());
        Harness h;
        h.keychain.put(kRoot, "acct", FakeKeys::token(3, 1));
        h.keys.signer = [&](const FakePrivateKey&) {
            if (row.deadlinePasses) h.timer.fire();
            return SignatureResult{std::nullopt, row.error};
        };
        EXPECT_EQ(Approve(h.broker, kRoot, "acct", Data(kChallenge), "r", 5), 0);
        EXPECT_EQ(OnlyReply(h.out.bytes), row.expected);
        EXPECT_EQ(h.keychain.items.at({kRoot, "acct"}).data, Data(FakeKeys::token(3, 1)));
    }
}

// A fingerprint scan shows nothing of what it approves: a notice on the
// person's desktop does, for exactly as long as the scan runs.
struct ScanNotice {
    Harness h;
    std::size_t openWhileSigning = 0;
    explicit ScanNotice(std::uint32_t flags = kSecAccessControlBiometryCurrentSet) {
        h.keychain.put(kRoot, "acct", FakeKeys::token(3, flags));
    }
    json approve(std::function<SignatureResult(Harness&)> sign) {
        h.keys.signer = [this, sign](const FakePrivateKey&) {
            openWhileSigning = h.notifications.open();
            return sign(h);
        };
        EXPECT_EQ(Approve(h.broker, kRoot, "acct", Data(kChallenge), "Send the weekly report", 45),
                  0);
        return OnlyReply(h.out.bytes);
    }
};

SignatureResult Signed(Harness&) {
    return {Bytes{1, 2}, std::nullopt};
}

TEST(ScanNoticeTest, NamesHalvoBrennAndTheReasonWhileTheScanRuns) {
    ScanNotice t;
    json reply = t.approve(Signed);
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(t.openWhileSigning, 1u);
    ASSERT_EQ(t.h.notifications.shown.size(), 1u);
    const Notice& notice = t.h.notifications.shown[0];
    EXPECT_EQ(notice.appName, "Halvo Brenn");
    EXPECT_NE(notice.summary.find("Halvo Brenn"), std::string::npos) << notice.summary;
    EXPECT_NE(notice.body.find("Send the weekly report"), std::string::npos) << notice.body;
    EXPECT_NE(notice.body.find("fingerprint reader"), std::string::npos) << notice.body;
    EXPECT_EQ(notice.expiresAfter, std::chrono::seconds(45));
    EXPECT_EQ(t.h.notifications.closed, std::vector<std::uint32_t>{1});
}

TEST(ScanNoticeTest, IsClosedWhateverEndsTheScan) {
    const std::function<SignatureResult(Harness&)> endings[] = {
        [](Harness&) {
            return SignatureResult{std::nullopt, PlatformError{ErrorDomain::LAErrorDomain, -1}};
        },
        [](Harness& x) {
            x.timer.fire();
            return SignatureResult{std::nullopt, PlatformError{ErrorDomain::LAErrorDomain, -9}};
        },
        [](Harness&) {
            return SignatureResult{std::nullopt,
                                   PlatformError{ErrorDomain::Keychain, errSecNotAvailable}};
        },
        [](Harness&) {
            return SignatureResult{std::nullopt, std::nullopt};
        },
    };
    for (const auto& ending : endings) {
        ScanNotice t;
        json reply = t.approve(ending);
        EXPECT_EQ(reply.value("ok", true), false);
        EXPECT_EQ(t.openWhileSigning, 1u);
        EXPECT_EQ(t.h.notifications.shown.size(), 1u);
        EXPECT_EQ(t.h.notifications.open(), 0u) << reply;
    }
}

TEST(ScanNoticeTest, NoneForAPresenceKeyWhosePromptShowsTheReasonItself) {
    ScanNotice t(kSecAccessControlUserPresence);
    EXPECT_EQ(t.approve(Signed).value("ok", false), true);
    EXPECT_TRUE(t.h.notifications.shown.empty());
}

TEST(ScanNoticeTest, WithoutANotificationServiceTheScanStillRuns) {
    ScanNotice t;
    t.h.notifications.service = false;
    json reply = t.approve(Signed);
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(t.h.keys.signedMessages.size(), 1u);
    EXPECT_TRUE(t.h.notifications.closed.empty());
}

struct Outcome {
    const char* name;
    bool deadlinePasses; // the timer fires while the signature call is blocked
    std::optional<PlatformError> error;
    const char* code;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << o.code;
}

class SigningFailure : public testing::TestWithParam<Outcome> {};

TEST_P(SigningFailure, IsNamed) {
    const Outcome& o = GetParam();
    Harness h;
    h.keychain.put(kRoot, "acct", FakeKeys::token(3, 1));
    h.keys.signer = [&](const FakePrivateKey& key) {
        if (o.deadlinePasses) {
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
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

} // namespace
} // namespace halvo::keychain
