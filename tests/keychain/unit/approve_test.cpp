// "approve": the challenge check, the key lookup, the timed confirmation and
// the naming of every way it can end without a signature.
#include "Base64.h"
#include "fakes/fakes.h"
#include "fakes/reply_line.h"
#include "ops/Approve.h"

#include <gtest/gtest.h>

namespace halvo::keychain {
namespace {

using namespace fakes;
using nlohmann::json;

// Drives the approve operation against fakes and pins the order of its steps: check the challenge,
// look up the key, arm the timer, open the key, sign. Each test sets up the harness, runs one
// request through RunApprove and reads the single reply; a signer hook lets a test act while the
// signature call is under way. The timer ends a wait by cancelling the key call, and a passed
// deadline decides the error's name whatever the call then returns. For a biometric key a desktop
// notice accompanies the signature call.
const std::string kRoot = Harness::kRoot;
// The uneven spacing is deliberate input: parsing this and writing it out again would give other
// bytes, so a signature over a re-serialised challenge would show.
const std::string kChallenge = "{ \"nonce\": 7,\"purpose\" : \"halvo.task-permission.v1\"}";
// Both tokens name key 3 and differ only in kind, which the operation takes from the stored token
// when it decides on a notice.
const std::string kPresenceKey = FakeApprovalKeys::token(3, ApprovalKind::Presence);
const std::string kScanKey = FakeApprovalKeys::token(3, ApprovalKind::Biometric);

std::vector<std::uint8_t> Data(const std::string& s) {
    return {s.begin(), s.end()};
}

// The members of an "approve" request.
std::string Members(const std::string& message, const std::string& reason, double timeout) {
    // Base64 carries the message byte for byte, so even text that is no JSON can be put into a
    // well-formed request.
    return json{
        {"message_b64", Base64Encode(Data(message))}, {"reason", reason}, {"timeout_s", timeout}}
        .dump();
}

// Takes the harness as a parameter so that tests looping over rows can use a fresh one each time.
// The result is the exit status: 2 for a refused challenge, 0 for other failures too.
int RunApprove(Harness& h, const std::string& message, const std::string& reason, double timeout) {
    return Approve(h.broker, Checked(Members(message, reason, timeout)).request);
}

// An answer without a value, only the reason for its absence, as the key calls give it.
Answered<Bytes> Refused(Refusal refusal) {
    return {std::nullopt, refusal};
}

// Starts with a presence key already stored, so a test needs to change only what it is about;
// those that need no key or a bad one overwrite or clear the item.
struct ApproveTest : testing::Test {
    Harness h;
    ApproveTest() { h.keychain.put(kRoot, "acct", kPresenceKey); }
    int approve(const std::string& message = kChallenge, double timeout = 30) {
        return RunApprove(h, message, "Allow it", timeout);
    }
    json reply() { return OnlyReply(h.out.bytes); }
};

TEST_F(ApproveTest, SignsTheExactChallengeBytesWithTheReasonAndAnArmedTimer) {
    EXPECT_EQ(approve(kChallenge, 7.5), 0);
    EXPECT_EQ(
        reply(),
        (json{{"ok", true},
              {"signature_b64",
               "c2lnOnsgIm5vbmNlIjogNywicHVycG9zZSIgOiAiaGFsdm8udGFzay1wZXJtaXNzaW9uLnYxIn0="},
              {"v", 1}}));
    EXPECT_EQ(h.keys.signedMessages, std::vector<std::string>{kChallenge});
    EXPECT_EQ(h.keys.reasons, std::vector<std::string>{"Allow it"});
    EXPECT_EQ(h.keys.opened, std::vector<std::string>{kPresenceKey});
    // An assertion that stops the test, because the next line indexes the list.
    ASSERT_EQ(h.timer.delays.size(), 1u);
    // 7.5 s times 1,000,000,000 is 7,500,000,000 ns; a timeout cut to whole seconds would arrive
    // as 7 s and fail here.
    EXPECT_EQ(h.timer.delays[0], std::chrono::nanoseconds(7'500'000'000));
    // A signature that arrives in time ends the call without any cancel.
    EXPECT_EQ(h.keys.cancels, 0);

    // The timer may still fire after the reply; it only ends the wait.
    h.timer.fire();
    EXPECT_EQ(h.keys.cancels, 1);
}

TEST_F(ApproveTest, NoSignatureWhenTheTimerCannotStart) {
    // Without a timer nothing would bound the wait for the person, so the operation has to give up
    // before it opens the key.
    h.timer.available = false;
    EXPECT_EQ(approve(), 0);
    auto [code, message] = ErrorOf(reply());
    EXPECT_EQ(code, "failed");
    EXPECT_EQ(message, "the person did not confirm");
    EXPECT_TRUE(h.keys.signedMessages.empty());
    EXPECT_TRUE(h.keys.opened.empty());
}

TEST_F(ApproveTest, RefusesAnythingButATaskPermissionChallenge) {
    // An array around the object, a missing purpose, other letter case, a purpose that is no
    // string, a cut-off object, the bare string and plain text: the purpose must match exactly, in
    // a complete JSON object.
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
        // Status 2 marks a refused request, unlike the 0 that goes with failures met later.
        EXPECT_EQ(RunApprove(x, message, "r", 60), 2) << message;
        EXPECT_EQ(OnlyReply(x.out.bytes), json::parse(R"({"ok":false,"error":"invalid_request",
            "message":"not a task-permission challenge","v":1})"));
        // The challenge is checked before the keychain or the key hardware is touched.
        EXPECT_TRUE(x.keychain.log.empty());
        EXPECT_EQ(x.keys.calls, 0);
    }
}

TEST_F(ApproveTest, WithoutAKey) {
    h.keychain.items.clear();
    EXPECT_EQ(approve(), 0);
    EXPECT_EQ(reply(), json::parse(R"({"ok":false,"error":"no_key","message":"no approval key",
                                       "status":-25300,"v":1})"));
    EXPECT_EQ(h.keys.calls, 0);
    // The lookup comes before the timer, so a missing key arms nothing.
    EXPECT_TRUE(h.timer.delays.empty());
}

TEST_F(ApproveTest, KeyLookupFailures) {
    h.keychain.copyStatus = errSecInteractionNotAllowed;
    EXPECT_EQ(approve(), 0);
    EXPECT_EQ(reply().value("error", ""), "interaction_required");

    Harness x;
    x.keychain.put(kRoot, "acct", "t");
    // The lookup succeeds but yields something other than data. There is no keychain status to
    // pass on, so this reply has no "status" member.
    x.keychain.resultIsNotData = true;
    EXPECT_EQ(RunApprove(x, kChallenge, "r", 60), 0);
    EXPECT_EQ(OnlyReply(x.out.bytes), json::parse(R"({"ok":false,"error":"os_error",
        "message":"keychain error","v":1})"));
}

TEST_F(ApproveTest, TokenThatOpensNoKeyAfterTheTimerIsArmed) {
    h.keychain.put(kRoot, "acct", "not a token");
    EXPECT_EQ(approve(), 0);
    EXPECT_EQ(reply(), json::parse(R"({"ok":false,"error":"key_invalid",
        "message":"the approval key could not be opened","v":1})"));
    // Opening the key falls under the deadline as well: the timer was armed once although no
    // signature was ever tried.
    EXPECT_EQ(h.timer.delays.size(), 1u);
}

// A key that could not be checked now is no invalid key: the host would
// replace a key it registered.
TEST_F(ApproveTest, AKeyThatCannotBeCheckedNowIsATryAgainFailure) {
    const json tryAgain = json::parse(R"({"ok":false,"error":"locked",
        "message":"no keychain is available","status":-25291,"v":1})");
    const json invalid = json::parse(R"({"ok":false,"error":"key_invalid",
        "message":"the approval key could not be opened","v":1})");
    // NoHardware counts as an invalid key here, whereas the approval-key operation answers it with
    // "no_secure_enclave".
    struct Row {
        Refusal refusal;
        json expected;
    } rows[] = {
        {Refusal::TryAgain, tryAgain},
        {Refusal::CallerRefused, tryAgain},
        {Refusal::NoHardware, invalid},
        {Refusal::NotThisMachine, invalid},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.refusal));
        Harness x;
        // A biometric key, because a presence key shows no notice anyway and would make the check
        // for none meaningless.
        x.keychain.put(kRoot, "acct", kScanKey);
        x.keys.openRefusal = row.refusal;
        EXPECT_EQ(RunApprove(x, kChallenge, "r", 60), 0);
        EXPECT_EQ(OnlyReply(x.out.bytes), row.expected);
        EXPECT_TRUE(x.keys.signedMessages.empty());
        EXPECT_TRUE(x.notifications.shown.empty());
    }
}

// Failures of the key hardware rather than of the person are answered as
// keychain statuses, unless the deadline passed first.
TEST(ApproveHardware, BusyAndNotAllowedSignaturesAreKeychainStatuses) {
    // The same two refusals appear with and without a passed deadline: TryAgain is "locked" in
    // time but "timed_out" after it.
    struct Row {
        bool deadlinePasses;
        Refusal refusal;
        json expected;
    } rows[] = {
        {false, Refusal::TryAgain,
         json::parse(R"({"ok":false,"error":"locked","message":"no keychain is available",
                         "status":-25291,"v":1})")},
        {false, Refusal::CallerRefused,
         json::parse(R"({"ok":false,"error":"denied","message":"access denied",
                         "status":-25293,"v":1})")},
        {true, Refusal::TryAgain,
         json::parse(R"({"ok":false,"error":"timed_out","message":"the person did not confirm",
                         "v":1})")},
        {true, Refusal::CallerRefused,
         json::parse(R"({"ok":false,"error":"timed_out","message":"the person did not confirm",
                         "v":1})")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected.dump());
        Harness h;
        h.keychain.put(kRoot, "acct", kPresenceKey);
        // Runs inside RunApprove, so capturing the row and the harness by reference is sound.
        // Firing the timer before returning stands for a deadline that passes while the call is
        // blocked.
        h.keys.signer = [&] {
            if (row.deadlinePasses) h.timer.fire();
            return Refused(row.refusal);
        };
        EXPECT_EQ(RunApprove(h, kChallenge, "r", 5), 0);
        EXPECT_EQ(OnlyReply(h.out.bytes), row.expected);
        // Neither refusal says anything against the key, so its item must stay as it was.
        EXPECT_EQ(h.keychain.items.at({kRoot, "acct"}).data, Data(kPresenceKey));
    }
}

// A fingerprint scan shows nothing of what it approves: a notice on the
// person's desktop does, for exactly as long as the scan runs.
struct ScanNotice {
    Harness h;
    // Sampled from within the signer, since the notice is gone again by the time RunApprove
    // returns.
    std::size_t openWhileSigning = 0;
    // The kind goes into the stored token, not into the request, so tests of both kinds send the
    // same request.
    explicit ScanNotice(ApprovalKind kind = ApprovalKind::Biometric) {
        h.keychain.put(kRoot, "acct", FakeApprovalKeys::token(3, kind));
    }
    // Wraps the given ending so that open notices are counted first, then runs the request. The
    // signer keeps a pointer to this object, so the object must not be copied or moved before the
    // call.
    json approve(std::function<Answered<Bytes>(Harness&)> sign) {
        h.keys.signer = [this, sign] {
            openWhileSigning = h.notifications.open();
            return sign(h);
        };
        EXPECT_EQ(RunApprove(h, kChallenge, "Send the weekly report", 45), 0);
        return OnlyReply(h.out.bytes);
    }
};

Answered<Bytes> Signed(Harness&) {
    return {Bytes{1, 2}};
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
    // The same 45 seconds as the request's timeout, so the notice does not expire while the scan
    // may still be waiting.
    EXPECT_EQ(notice.expiresAfter, std::chrono::seconds(45));
    // The notice is taken down by the id the service gave it, and only once.
    EXPECT_EQ(t.h.notifications.closed, std::vector<std::uint32_t>{1});
}

TEST(ScanNoticeTest, IsClosedWhateverEndsTheScan) {
    // A plain failure, a passed deadline, a busy device and an unusable key leave the signature
    // call by different routes; each of them has to pass the closing of the notice.
    const std::function<Answered<Bytes>(Harness&)> endings[] = {
        [](Harness&) { return Refused(Refusal::Failed); },
        [](Harness& x) {
            x.timer.fire();
            return Refused(Refusal::Cancelled);
        },
        [](Harness&) { return Refused(Refusal::TryAgain); },
        [](Harness&) { return Refused(Refusal::KeyUnusable); },
    };
    for (const auto& ending : endings) {
        ScanNotice t;
        json reply = t.approve(ending);
        // The default is true, so a reply without "ok" fails the check too.
        EXPECT_EQ(reply.value("ok", true), false);
        EXPECT_EQ(t.openWhileSigning, 1u);
        EXPECT_EQ(t.h.notifications.shown.size(), 1u);
        EXPECT_EQ(t.h.notifications.open(), 0u) << reply;
    }
}

TEST(ScanNoticeTest, NoneForAPresenceKeyWhosePromptShowsTheReasonItself) {
    ScanNotice t(ApprovalKind::Presence);
    EXPECT_EQ(t.approve(Signed).value("ok", false), true);
    EXPECT_TRUE(t.h.notifications.shown.empty());
}

// The notice is an aid, not a condition: when it cannot be shown, the signature goes ahead, and
// there is no id to close afterwards.
TEST(ScanNoticeTest, WithoutANotificationServiceTheScanStillRuns) {
    ScanNotice t;
    t.h.notifications.service = false;
    json reply = t.approve(Signed);
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(t.h.keys.signedMessages.size(), 1u);
    EXPECT_TRUE(t.h.notifications.closed.empty());
}

// One way a signature can end without success. The name becomes part of the test's name and the
// code is the expected "error" member.
struct Outcome {
    const char* name;
    bool deadlinePasses; // the timer fires while the signature call is blocked
    Refusal refusal;
    const char* code;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Outcome;
// otherwise a failing parameter is printed as raw bytes.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << o.code;
}

class SigningFailure : public testing::TestWithParam<Outcome> {};

TEST_P(SigningFailure, IsNamed) {
    const Outcome& o = GetParam();
    Harness h;
    h.keychain.put(kRoot, "acct", kPresenceKey);
    h.keys.signer = [&] {
        if (o.deadlinePasses) {
            h.timer.fire();
            // Firing the timer must reach the key call as one cancel, before the refusal is
            // returned.
            EXPECT_EQ(h.keys.cancels, 1);
        }
        return Refused(o.refusal);
    };
    EXPECT_EQ(RunApprove(h, kChallenge, "r", 5), 0);
    // The message is the same for every row, even for "key_invalid"; hosts can tell the cases
    // apart only by the code.
    EXPECT_EQ(OnlyReply(h.out.bytes), (json{{"ok", false},
                                            {"error", o.code},
                                            {"message", "the person did not confirm"},
                                            {"v", 1}}));
}

// The first three rows pair a passed deadline with different refusals and all expect "timed_out":
// KeyUnusable alone gives "key_invalid", but after the deadline it does not. TryAgain and
// CallerRefused are absent because they are answered with other messages and a status.
INSTANTIATE_TEST_SUITE_P(
    Rows, SigningFailure,
    testing::Values(Outcome{"deadline then cancel", true, Refusal::Cancelled, "timed_out"},
                    Outcome{"deadline then failure", true, Refusal::Failed, "timed_out"},
                    Outcome{"deadline then unusable", true, Refusal::KeyUnusable, "timed_out"},
                    Outcome{"cancelled", false, Refusal::Cancelled, "cancelled"},
                    Outcome{"lockout", false, Refusal::LockedOut, "locked_out"},
                    Outcome{"not enrolled", false, Refusal::NotEnrolled, "not_enrolled"},
                    Outcome{"no reader", false, Refusal::NoReader, "no_hardware"},
                    Outcome{"not confirmed", false, Refusal::Failed, "failed"},
                    Outcome{"not this machine", false, Refusal::NotThisMachine, "key_invalid"},
                    Outcome{"no hardware", false, Refusal::NoHardware, "key_invalid"},
                    Outcome{"unusable", false, Refusal::KeyUnusable, "key_invalid"}),
    [](const testing::TestParamInfo<Outcome>& param) {
        // gtest accepts only letters, digits and underscores here, so "no reader" becomes
        // "no_reader". Names must still differ from each other after that change.
        std::string name = param.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

} // namespace
} // namespace halvo::keychain
