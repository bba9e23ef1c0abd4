// The broker, run as its host runs it, while the keychain's daemons fail under
// it, and many brokers at once on one keyring. Every run must still end with
// one well-formed reply line and the status halvo-keychain(1) gives, in bounded time.
#include "broker_replies.h"
#include "support/stress.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using halvo::test::Answer;
using halvo::test::AnswerWithoutWaiting;
using halvo::test::Got;
using halvo::test::KeyringOptions;
using halvo::test::KeyringSession;
using halvo::test::kInteraction;
using halvo::test::kNotFound;
using halvo::test::kOk;
using halvo::test::kRoot;
using halvo::test::kUnavailable;
using halvo::test::kWithoutWaiting;
using halvo::test::ReadFile;
using halvo::test::Request;
using halvo::test::RunBrokerProcess;
using halvo::test::SetRequest;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kEveryOp[] = {R"({"v":1,"op":"probe"})", Request("get", kRoot, "a"),
                                SetRequest(kRoot, "a", "s"), Request("delete", kRoot, "a")};

TEST(KeychainFaults, AKeyringKilledBetweenTwoRequestsIsUnavailableAtOnce) {
    KeyringSession session;
    EXPECT_EQ(Answer(RunBrokerProcess(session, SetRequest(kRoot, "a", "secret"))), kOk);
    session.killService();
    for (const std::string& request : kEveryOp)
        EXPECT_EQ(AnswerWithoutWaiting(session.environment(), request), kUnavailable) << request;
    EXPECT_FALSE(session.serviceActivationRequested());
}

// A Secret Service that never answers one search stands for a keyring busy
// with the call when it dies, or when the bus under both goes away.
TEST(KeychainFaults, AServiceOrBusKilledDuringACallIsUnavailable) {
    struct Case {
        const char* name;
        void (KeyringSession::*kill)();
        std::string request;
    };
    const Case cases[] = {
        {"service killed during get", &KeyringSession::killService, Request("get", kRoot, "hang")},
        {"service killed during set", &KeyringSession::killService,
         SetRequest(kRoot, "hang", "secret")},
        {"bus killed during get", &KeyringSession::killBus, Request("get", kRoot, "hang")},
        {"bus killed during delete", &KeyringSession::killBus, Request("delete", kRoot, "hang")},
    };
    for (const Case& c : cases) {
        KeyringSession session(KeyringOptions{.keyring = false});
        halvo::test::TempDir dir;
        auto log = dir.path() / "calls";
        session.startService({PROMPTING_SERVICE, log.string()});
        auto environment = session.environment();
        auto pending = std::async(std::launch::async,
                                  [&] { return RunBrokerProcess(environment, c.request); });
        for (int i = 0; i < 1000 && ReadFile(log).find("Hanging") == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_NE(ReadFile(log).find("Hanging"), std::string::npos) << c.name;
        (session.*c.kill)();
        // Past this bound the call's own timeout (5 s) would have answered
        // the same: the reply must come from the kill.
        ASSERT_EQ(pending.wait_for(kWithoutWaiting), std::future_status::ready) << c.name;
        EXPECT_EQ(Answer(pending.get()), kUnavailable) << c.name;
    }
}

TEST(KeychainFaults, TheServicesIsLockedErrorAsksForThePerson) {
    KeyringSession session(KeyringOptions{.keyring = false});
    halvo::test::TempDir dir;
    session.startService({PROMPTING_SERVICE, (dir.path() / "calls").string()});
    const std::string requests[] = {Request("get", kRoot, "is-locked"),
                                    SetRequest(kRoot, "is-locked", "secret"),
                                    Request("delete", kRoot, "is-locked")};
    for (const std::string& request : requests)
        EXPECT_EQ(Answer(RunBrokerProcess(session, request)), kInteraction) << request;
}

std::string secret(std::size_t i, int round) {
    return "secret " + std::to_string(i) + " of round " + std::to_string(round);
}

TEST(KeychainLoad, ManySetAndGetPairsAtOnceKeepEachSecret) {
    KeyringSession session;
    constexpr std::size_t kPairs = 100;
    // A hundred brokers starting at once on two cores can keep the bus from answering
    // within the broker's second; the host asks again then, and so does each pair here,
    // so in the end every get must see its own secret.
    auto untilAvailable = [&](const std::string& request) {
        json reply = kUnavailable;
        for (int attempt = 0; attempt < 50 && reply == kUnavailable; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
            reply = Answer(RunBrokerProcess(session, request));
        }
        return reply;
    };
    for (int round = 0; round < halvo::test::StressRounds(); ++round) {
        std::vector<std::pair<json, json>> replies(kPairs);
        std::vector<std::thread> pairs;
        auto account = [](std::size_t i) { return "load-" + std::to_string(i); };
        for (std::size_t i = 0; i < kPairs; ++i)
            pairs.emplace_back([&, i] {
                replies[i].first = untilAvailable(SetRequest(kRoot, account(i), secret(i, round)));
                replies[i].second = untilAvailable(Request("get", kRoot, account(i)));
            });
        for (auto& pair : pairs)
            pair.join();
        for (std::size_t i = 0; i < kPairs; ++i) {
            EXPECT_EQ(replies[i].first, kOk) << i;
            EXPECT_EQ(replies[i].second, Got(secret(i, round))) << i;
        }
    }
}

} // namespace
