// The key service's rules against fakes of the store and the confirmations:
// who may use which key, which confirmation each kind needs, what ends a
// confirmation, and how many requests run at once.
#include "rules_fakes.h"

#include <future>
#include <thread>

namespace halvo::key_service {
namespace {

using namespace fakes;
using Verdict = Confirmation::Verdict;

constexpr std::string_view kChallenge = R"({"purpose":"halvo.task-permission.v1","task":"t"})";

Caller Person(uid_t uid, const std::string& busName = ":1.7") {
    Caller caller;
    caller.info.busName = busName;
    caller.info.uid = uid;
    caller.info.pid = 4242;
    caller.info.proof = 9;
    caller.user = "person" + std::to_string(uid);
    return caller;
}

template <class T> Refusal RefusalOf(const Answer<T>& answer) {
    EXPECT_TRUE(std::holds_alternative<Refusal>(answer)) << "a value where a refusal was due";
    return std::holds_alternative<Refusal>(answer) ? std::get<Refusal>(answer) : Refusal::Busy;
}

class RulesTest : public ::testing::Test {
protected:
    Bytes make(const Caller& caller, std::string_view kind) {
        auto created = rules.createKey(caller, kind);
        EXPECT_TRUE(std::holds_alternative<CreatedKey>(created));
        return std::holds_alternative<CreatedKey>(created) ? std::get<CreatedKey>(created).tokenData
                                                           : Bytes{};
    }
    Answer<Bytes> sign(const Caller& caller, const Bytes& token,
                       std::string_view challenge = kChallenge,
                       const std::string& reason = "send the report") {
        Bytes message = AsBytes(challenge);
        return rules.sign(caller, token, message, reason);
    }
    // A sign that waits for its confirmation, holding an admission as the
    // service's dispatch does.
    std::future<Answer<Bytes>> pendingSign(const Caller& caller, const Bytes& token) {
        std::optional<Admission> admission = rules.admit();
        EXPECT_TRUE(admission.has_value());
        return std::async(std::launch::async, [this, caller, token, held = std::move(*admission)] {
            return sign(caller, token);
        });
    }

    FakeKeys keys;
    FakeConfirmations confirmations;
    FakeAuthorizer authorizer;
    Rules rules{keys, confirmations, authorizer};
};

TEST_F(RulesTest, EachKindIsConfirmedItsOwnWayThenSigned) {
    const Caller person = Person(1000);
    Bytes presence = make(person, "presence");
    Bytes biometric = make(person, "biometric");

    Answer<Bytes> signedByPresence = sign(person, presence);
    ASSERT_TRUE(std::holds_alternative<Bytes>(signedByPresence));
    EXPECT_EQ(std::get<Bytes>(signedByPresence), AsBytes(std::string("signed:") += kChallenge));
    EXPECT_EQ(confirmations.log.presenceRuns, 1);
    EXPECT_EQ(confirmations.log.fingerprintRuns, 0);
    EXPECT_EQ(confirmations.log.reason, "send the report");

    EXPECT_TRUE(std::holds_alternative<Bytes>(sign(person, biometric)));
    EXPECT_EQ(confirmations.log.presenceRuns, 1);
    EXPECT_EQ(confirmations.log.fingerprintRuns, 1);

    auto opened = rules.publicKey(person, biometric);
    ASSERT_TRUE(std::holds_alternative<OpenedKey>(opened));
    EXPECT_EQ(std::get<OpenedKey>(opened).kind, KeyKind::Biometric);
    EXPECT_EQ(std::get<OpenedKey>(rules.publicKey(person, presence)).kind, KeyKind::Presence);

    EXPECT_EQ(RefusalOf(rules.createKey(person, "face")), Refusal::InvalidArguments);
}

TEST_F(RulesTest, EveryAnswerButAConfirmationIsReportedAndSignsNothing) {
    const Caller person = Person(1000);
    Bytes token = make(person, "presence");
    const std::pair<Verdict, Refusal> cases[] = {
        {Verdict::Refused, Refusal::Refused},         {Verdict::Dismissed, Refusal::Dismissed},
        {Verdict::Cancelled, Refusal::Cancelled},     {Verdict::TimedOut, Refusal::Cancelled},
        {Verdict::NotEnrolled, Refusal::NotEnrolled}, {Verdict::Unavailable, Refusal::NoReader},
    };
    for (auto [verdict, refusal] : cases) {
        confirmations.log.answer = verdict;
        EXPECT_EQ(RefusalOf(sign(person, token)), refusal) << static_cast<int>(verdict);
    }
    EXPECT_EQ(keys.signatures, 0);
}

// The store is asked nothing about who asks: the binding is the rules' own.
TEST_F(RulesTest, AKeyServesOnlyTheUserItWasMadeFor) {
    Bytes token = make(Person(1000), "presence");
    for (uid_t other : {1001u, 0u}) {
        EXPECT_EQ(RefusalOf(sign(Person(other), token)), Refusal::InvalidKey) << other;
        EXPECT_EQ(RefusalOf(rules.publicKey(Person(other), token)), Refusal::InvalidKey) << other;
    }
    EXPECT_EQ(RefusalOf(sign(Person(1000), AsBytes("not a token"))), Refusal::InvalidKey);
    EXPECT_EQ(confirmations.log.runs(), 0);
    EXPECT_EQ(keys.signatures, 0);
    EXPECT_EQ(keys.made.begin()->second.uid, 1000u);
}

TEST_F(RulesTest, ABiometricKeyHoldsOnlyForTheFingersEnrolledWhenItWasMade) {
    const Caller person = Person(1000);
    confirmations.readerNow = {fprintd::Reader::Ready, {"left-index-finger", "right-thumb"}};
    Bytes token = make(person, "biometric");

    const std::vector<std::string> changed[] = {
        {"left-index-finger"},
        {"left-index-finger", "right-thumb", "right-index-finger"},
        {"left-index-finger", "right-index-finger"},
    };
    for (const auto& fingers : changed) {
        confirmations.readerNow = {fprintd::Reader::Ready, fingers};
        EXPECT_EQ(RefusalOf(sign(person, token)), Refusal::KeyChanged);
    }
    confirmations.readerNow = {fprintd::Reader::Unavailable, {}};
    EXPECT_EQ(RefusalOf(sign(person, token)), Refusal::NoReader);
    EXPECT_EQ(confirmations.log.runs(), 0);

    confirmations.readerNow = {fprintd::Reader::Ready, {"left-index-finger", "right-thumb"}};
    EXPECT_TRUE(std::holds_alternative<Bytes>(sign(person, token)));

    // Made with none enrolled: none enrolled is not a match, and enrolling
    // one later changes the set.
    confirmations.readerNow = {fprintd::Reader::NotEnrolled, {}};
    Bytes none = make(person, "biometric");
    EXPECT_EQ(RefusalOf(sign(person, none)), Refusal::NotEnrolled);
    confirmations.readerNow = {fprintd::Reader::Ready, {"left-index-finger"}};
    EXPECT_EQ(RefusalOf(sign(person, none)), Refusal::KeyChanged);
}

TEST_F(RulesTest, ThePersonHasTheBrokersLongestApprovalAndAMarginNoMore) {
    Bytes token = make(Person(1000), "presence");
    sign(Person(1000), token);
    EXPECT_GT(confirmations.log.deadline, std::chrono::milliseconds(120s));
    EXPECT_LE(confirmations.log.deadline, std::chrono::milliseconds(150s));
}

TEST_F(RulesTest, ACancelEndsTheCallersPendingConfirmationOnly) {
    Bytes mine = make(Person(1000, ":1.7"), "presence");
    Bytes theirs = make(Person(1001, ":1.8"), "presence");
    confirmations.log.answer = std::nullopt;
    auto first = pendingSign(Person(1000, ":1.7"), mine);
    auto second = pendingSign(Person(1001, ":1.8"), theirs);
    ASSERT_TRUE(confirmations.log.waitRunning(2));

    rules.cancel(":1.7");
    EXPECT_EQ(RefusalOf(first.get()), Refusal::Cancelled);
    EXPECT_TRUE(confirmations.log.waitRunning(1));
    rules.cancel(":1.99");
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    rules.cancel(":1.8");
    EXPECT_EQ(RefusalOf(second.get()), Refusal::Cancelled);
    EXPECT_EQ(keys.signatures, 0);
}

TEST_F(RulesTest, ACallerThatLeftBeforeItsConfirmationStartedIsNotAsked) {
    Bytes token = make(Person(1000), "presence");
    confirmations.callerConnected = false;
    EXPECT_EQ(RefusalOf(sign(Person(1000), token)), Refusal::Cancelled);
    EXPECT_EQ(confirmations.log.runs(), 0);
}

TEST_F(RulesTest, OneUserHoldsAtMostFourRequests) {
    Bytes mine = make(Person(1000), "presence");
    Bytes theirs = make(Person(1001), "presence");
    confirmations.log.answer = std::nullopt;
    std::vector<std::future<Answer<Bytes>>> pending;
    for (int i = 0; i < 4; ++i)
        pending.push_back(pendingSign(Person(1000), mine));
    ASSERT_TRUE(confirmations.log.waitRunning(4));

    EXPECT_EQ(RefusalOf(sign(Person(1000), mine)), Refusal::Busy);
    EXPECT_EQ(RefusalOf(rules.status(Person(1000))), Refusal::Busy);
    EXPECT_TRUE(std::holds_alternative<Status>(rules.status(Person(1001))));

    rules.cancel(":1.7");
    for (auto& one : pending)
        EXPECT_EQ(RefusalOf(one.get()), Refusal::Cancelled);
    confirmations.log.answer = Verdict::Confirmed;
    EXPECT_TRUE(std::holds_alternative<Bytes>(sign(Person(1000), mine)));
    EXPECT_TRUE(std::holds_alternative<Bytes>(sign(Person(1001), theirs)));
}

TEST_F(RulesTest, SixtyFourRequestsRunAtOnceAndNotOneMore) {
    constexpr int kUsers = 16;
    std::vector<Bytes> tokens;
    for (int user = 0; user < kUsers; ++user)
        tokens.push_back(make(Person(2000 + user, ":1." + std::to_string(user)), "presence"));
    confirmations.log.answer = std::nullopt;
    std::vector<std::future<Answer<Bytes>>> pending;
    for (int user = 0; user < kUsers; ++user)
        for (int i = 0; i < 4; ++i)
            pending.push_back(
                pendingSign(Person(2000 + user, ":1." + std::to_string(user)), tokens[user]));
    ASSERT_TRUE(confirmations.log.waitRunning(64));

    EXPECT_FALSE(rules.admit().has_value());

    for (int user = 0; user < kUsers; ++user)
        rules.cancel(":1." + std::to_string(user));
    for (auto& one : pending)
        EXPECT_EQ(RefusalOf(one.get()), Refusal::Cancelled);
    EXPECT_TRUE(rules.admit().has_value());
}

TEST_F(RulesTest, TheAuthorizerDecidesFirstForMakingAndUsingKeysOnly) {
    const Caller person = Person(1000);
    Bytes token = make(person, "presence");
    ASSERT_EQ(authorizer.asked.size(), 1u);
    EXPECT_EQ(authorizer.asked[0].busName, ":1.7");
    EXPECT_EQ(authorizer.asked[0].uid, 1000u);
    EXPECT_EQ(authorizer.asked[0].pid, 4242);
    EXPECT_EQ(authorizer.asked[0].proof, 9);

    authorizer.allow = false;
    EXPECT_EQ(RefusalOf(sign(person, token)), Refusal::NotAllowed);
    // Even a request that is wrong in every other way.
    EXPECT_EQ(RefusalOf(sign(Person(0), AsBytes("x"), "[]", "a\nb")), Refusal::NotAllowed);
    EXPECT_EQ(RefusalOf(rules.createKey(person, "face")), Refusal::NotAllowed);
    EXPECT_EQ(RefusalOf(rules.createKey(person, "presence")), Refusal::NotAllowed);
    EXPECT_EQ(confirmations.log.runs(), 0);
    EXPECT_EQ(keys.made.size(), 1u);

    std::size_t asked = authorizer.asked.size();
    EXPECT_TRUE(std::holds_alternative<Status>(rules.status(person)));
    EXPECT_TRUE(std::holds_alternative<OpenedKey>(rules.publicKey(person, token)));
    rules.cancel(person.info.busName);
    EXPECT_EQ(authorizer.asked.size(), asked);
}

TEST_F(RulesTest, WhatCannotBeShownOrSignedIsRefusedBeforeAnyoneIsAsked) {
    const Caller person = Person(1000);
    Bytes token = make(person, "presence");
    EXPECT_EQ(RefusalOf(sign(person, token, R"({"task":"wire"})")), Refusal::InvalidArguments);
    EXPECT_EQ(RefusalOf(sign(person, token, kChallenge, "line\nbreak")), Refusal::InvalidArguments);
    EXPECT_EQ(confirmations.log.runs(), 0);
}

// Only token data that opens no key of this machine and user is InvalidKey:
// a busy or missing TPM is never a reason to replace a key.
TEST_F(RulesTest, TheStoresFailuresKeepTheirMeaning) {
    const Caller person = Person(1000);
    Bytes token = make(person, "presence");
    const std::pair<KeyError, Refusal> cases[] = {
        {KeyError::InvalidToken, Refusal::InvalidKey},
        {KeyError::WrongUser, Refusal::InvalidKey},
        {KeyError::ForeignKey, Refusal::InvalidKey},
        {KeyError::Busy, Refusal::Busy},
        {KeyError::NoTpm, Refusal::NoTpm},
    };
    for (auto [error, refusal] : cases) {
        keys.failure = error;
        EXPECT_EQ(RefusalOf(rules.publicKey(person, token)), refusal) << static_cast<int>(error);
        EXPECT_EQ(RefusalOf(sign(person, token)), refusal) << static_cast<int>(error);
    }
    keys.failure = KeyError::Busy;
    EXPECT_EQ(RefusalOf(rules.createKey(person, "presence")), Refusal::Busy);
}

} // namespace
} // namespace halvo::key_service
