// "get", "set", "delete" and "probe" end to end: the broker run as its host
// runs it, on GNOME Keyring over a private session bus, and the same items
// seen through secret-tool.
#include "broker_replies.h"
#include "session_tools.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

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
using halvo::test::LabelOf;
using halvo::test::Request;
using halvo::test::RunBrokerProcess;
using halvo::test::SetRequest;
using nlohmann::json;

// One keyring session serves every test in this fixture: it starts before the first and is
// destroyed after the last, so what one test stores is still there for the next. The tests stay
// independent only because each keeps to its own service or account names, and a new test must do
// the same. Tests that lock the keyring, delete its collection or run another service build their
// own KeyringSession outside the fixture, since such a change would reach the tests after it.
class BrokerKeychainTest : public testing::Test {
protected:
    static void SetUpTestSuite() { session = new KeyringSession(); }
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
    }
    static KeyringSession* session;

    // Goes through Answer, so every call also checks the exit status and the one-line form of the
    // reply, not only the JSON it returns.
    json Run(const std::string& request) { return Answer(RunBrokerProcess(*session, request)); }
};
KeyringSession* BrokerKeychainTest::session = nullptr;

TEST_F(BrokerKeychainTest, SetThenGetRoundTripsAnyBytes) {
    std::string every(256, '\0');
    for (int i = 0; i < 256; ++i)
        every[static_cast<std::size_t>(i)] = static_cast<char>(i);
    // 16384 bytes become 21848 characters of Base64 in the request and again in the reply.
    std::string largest(16384, '\0');
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(8);
    for (char& c : largest)
        c = static_cast<char>(random());
    // The explicit length keeps the NULs: built from the literal alone, the second string would
    // end after "a". The last one starts with an encoded surrogate, which is not valid UTF-8, so
    // it passes only if secrets are treated as bytes throughout.
    const std::string secrets[] = {std::string(1, '\0'), std::string("a\0b\0", 4), every, largest,
                                   "\xED\xA0\x80 not text"};
    for (std::size_t i = 0; i < std::size(secrets); ++i) {
        std::string account = "bytes-" + std::to_string(i);
        EXPECT_EQ(Run(SetRequest(kRoot, account, secrets[i])), kOk);
        EXPECT_EQ(Run(Request("get", kRoot, account)), Got(secrets[i])) << i;
    }
}

TEST_F(BrokerKeychainTest, SecondSetReplacesDataAndLabel) {
    const std::string service = kRoot + ".replace";
    EXPECT_EQ(Run(SetRequest(service, "a", "first", "First label")), kOk);
    EXPECT_EQ(LabelOf(*session, service, "a"), "First label");
    EXPECT_EQ(Run(SetRequest(service, "a", "second", "Second label")), kOk);
    EXPECT_EQ(Run(Request("get", service, "a")), Got("second"));
    EXPECT_EQ(LabelOf(*session, service, "a"), "Second label");
    // A set without a label does not keep "Second label": the item falls back to the default one.
    EXPECT_EQ(Run(SetRequest(service, "a", "third")), kOk);
    EXPECT_EQ(LabelOf(*session, service, "a"), "Halvo Brenn");

    auto listed = session->run({"secret-tool", "search", "--all", "service", service});
    // secret-tool heads each item it finds with a bracketed line, so one '[' means one item. A set
    // that added instead of replacing would give more.
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '['), 1) << listed.out;
}

TEST_F(BrokerKeychainTest, ItemsDifferingInOneNameStayApart) {
    // The first pair differs from the second only in account and from the third only in service,
    // where ".apart" is also a prefix of ".apart2". Each secret spells out its own names, so a
    // mix-up shows in the reply.
    const std::pair<std::string, std::string> names[] = {
        {kRoot + ".apart", "a"}, {kRoot + ".apart", "b"}, {kRoot + ".apart2", "a"}};
    for (const auto& [service, account] : names)
        EXPECT_EQ(Run(SetRequest(service, account, service + "/" + account)), kOk);
    EXPECT_EQ(Run(Request("delete", names[0].first, names[0].second)), kOk);
    EXPECT_EQ(Run(Request("get", names[0].first, names[0].second)), kNotFound);
    for (const auto& [service, account] : {names[1], names[2]})
        EXPECT_EQ(Run(Request("get", service, account)), Got(service + "/" + account));
}

TEST_F(BrokerKeychainTest, DeleteTwice) {
    EXPECT_EQ(Run(SetRequest(kRoot, "delete-me", "x")), kOk);
    EXPECT_EQ(Run(Request("delete", kRoot, "delete-me")), kOk);
    EXPECT_EQ(Run(Request("delete", kRoot, "delete-me")), kNotFound);
    EXPECT_EQ(Run(Request("get", kRoot, "delete-me")), kNotFound);
}

TEST_F(BrokerKeychainTest, ProbeWithAndWithoutTheProbeItem) {
    EXPECT_EQ(Run(R"({"v":1,"op":"probe"})"), kOk);
    auto stored = session->run({"secret-tool", "store", "--label=probe", "service", kRoot,
                                "account", "_probe/engine/probe"},
                               "p");
    // Without the stored item the second probe would merely repeat the first, so the test stops
    // here.
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(Run(R"({"v":1,"op":"probe"})"), kOk);
}

TEST_F(BrokerKeychainTest, SecretToolSeesTheSameItems) {
    EXPECT_EQ(Run(SetRequest(kRoot + ".interop", "to-tool", "from the broker", "L")), kOk);
    auto looked = session->run(
        {"secret-tool", "lookup", "service", kRoot + ".interop", "account", "to-tool"});
    EXPECT_EQ(looked.status, 0);
    // secret-tool adds a newline only when writing to a terminal, so the captured output is
    // exactly the secret.
    EXPECT_EQ(looked.out, "from the broker");

    auto stored = session->run({"secret-tool", "store", "--label=From the tool", "service",
                                kRoot + ".interop", "account", "from-tool"},
                               "from secret-tool");
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(Run(Request("get", kRoot + ".interop", "from-tool")), Got("from secret-tool"));
    // The broker must find an item it did not create by service and account alone, and replace it.
    EXPECT_EQ(Run(SetRequest(kRoot + ".interop", "from-tool", "replaced")), kOk);
    looked = session->run(
        {"secret-tool", "lookup", "service", kRoot + ".interop", "account", "from-tool"});
    EXPECT_EQ(looked.out, "replaced");
}

TEST_F(BrokerKeychainTest, UnpairedSurrogateNamesAreRefused) {
    const json refused = {{"ok", false},
                          {"error", "invalid_request"},
                          {"message", "the keychain rejected the request"},
                          {"status", -50},
                          {"v", 1}};
    // The raw string keeps the backslash, so the broker receives the JSON escape itself. The value
    // carries its own quotes, which is why the pieces below add none around it. Request cannot
    // build this, because dump() throws on a string that is not valid UTF-8.
    const std::string account = R"("lone\ud800")";
    const std::string requests[] = {
        R"({"v":1,"op":"set","service":")" + kRoot + R"(","account":)" + account +
            R"(,"secret_b64":"eA=="})",
        R"({"v":1,"op":"get","service":")" + kRoot + R"(","account":)" + account + "}",
        R"({"v":1,"op":"delete","service":")" + kRoot + R"(","account":)" + account + "}",
        R"({"v":1,"op":"set","service":")" + kRoot +
            R"(","account":"label","secret_b64":"eA==","label":"L\udfff"})",
    };
    for (const std::string& request : requests)
        EXPECT_EQ(Run(request), refused) << request;
    // EF BF BD is U+FFFD, the usual replacement for a broken character. Finding nothing here shows
    // that the refused set did not store its item under a repaired name.
    EXPECT_EQ(Run(Request("get", kRoot, "lone\xEF\xBF\xBD")), kNotFound);
    // This account name was valid and only the label was broken, so the whole set must have been
    // refused before anything was stored.
    EXPECT_EQ(Run(Request("get", kRoot, "label")), kNotFound);
}

TEST(BrokerKeychainLocked, LockedKeychainAnswersAtOnceWithoutPrompting) {
    KeyringSession session;
    // Stored before the lock, so that below "a" is an existing item to replace and "b" a new one
    // to add.
    EXPECT_EQ(Answer(RunBrokerProcess(session, SetRequest(kRoot, "a", "secret"))), kOk);
    session.lockDefaultCollection();
    // Only the probe gets this reply. It shares its error with kUnavailable but has another
    // message and no status.
    const json locked = {
        {"ok", false}, {"error", "locked"}, {"message", "the login keychain is locked"}, {"v", 1}};
    const std::pair<std::string, json> cases[] = {
        {R"({"v":1,"op":"probe"})", locked},
        {Request("get", kRoot, "a"), kInteraction},
        {SetRequest(kRoot, "a", "other"), kInteraction},
        {SetRequest(kRoot, "b", "other"), kInteraction},
        {Request("delete", kRoot, "a"), kInteraction},
    };
    for (const auto& [request, expected] : cases)
        EXPECT_EQ(AnswerWithoutWaiting(session.environment(), request), expected) << request;
    EXPECT_FALSE(session.promptRequested());
}

TEST_F(BrokerKeychainTest, ManyBrokersAtOnce) {
    // The add and the update of "set" are separate calls, so racing brokers
    // may each add an item; every later call still treats them as one.
    std::vector<std::thread> brokers;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<json> replies(8);
    for (std::size_t i = 0; i < replies.size(); ++i)
        brokers.emplace_back([&, i] {
            // A reply that is not JSON becomes a discarded value instead of an exception, which
            // would end the whole test program if it left the thread. The comparison after the
            // joins then fails.
            replies[i] =
                json::parse(RunBrokerProcess(*session, SetRequest(kRoot + ".race", "a",
                                                                  "secret " + std::to_string(i)))
                                .line,
                            nullptr, false);
        });
    for (auto& broker : brokers)
        broker.join();
    for (const json& reply : replies)
        EXPECT_EQ(reply, kOk);
    // However many items the race left, this set must make "last" the answer, and the one delete
    // below must leave nothing for get to find.
    EXPECT_EQ(Run(SetRequest(kRoot + ".race", "a", "last")), kOk);
    EXPECT_EQ(Run(Request("get", kRoot + ".race", "a")), Got("last"));
    EXPECT_EQ(Run(Request("delete", kRoot + ".race", "a")), kOk);
    EXPECT_EQ(Run(Request("get", kRoot + ".race", "a")), kNotFound);
}

TEST(BrokerKeychainPrompts, PromptsAreDismissedNeverShown) {
    KeyringSession session(KeyringOptions{.keyring = false});
    halvo::test::TempDir dir;
    auto log = dir.path() / "prompts";
    session.startService({PROMPTING_SERVICE, log.string()});
    EXPECT_EQ(Answer(RunBrokerProcess(session, Request("delete", kRoot, "prompted"))),
              kInteraction);
    EXPECT_EQ(Answer(RunBrokerProcess(session, SetRequest(kRoot, "new", "secret"))), kInteraction);
    std::ifstream calls(log);
    std::string text((std::istreambuf_iterator<char>(calls)), {});
    // One dismissal for each of the two requests, and no other logged call.
    EXPECT_EQ(text, "Dismiss\nDismiss\n");
}

TEST(BrokerKeychainNoDefault, NoDefaultCollection) {
    KeyringSession session;
    session.deleteLoginCollection();
    // Same reply as with no keychain at all, except for the status.
    json noKeychain = kUnavailable;
    noKeychain["status"] = -25294;
    EXPECT_EQ(Answer(RunBrokerProcess(session, R"({"v":1,"op":"probe"})")), noKeychain);
    EXPECT_EQ(Answer(RunBrokerProcess(session, SetRequest(kRoot, "a", "s"))), noKeychain);
    // A get needs no default collection: it searches, finds nothing and says so, while probe and
    // set fail.
    EXPECT_EQ(Answer(RunBrokerProcess(session, Request("get", kRoot, "a"))), kNotFound);
    EXPECT_FALSE(session.promptRequested());
}

TEST(BrokerKeychainMissing, NoDaemonAnswersUnavailableAtOnce) {
    KeyringSession busOnly(KeyringOptions{.keyring = false});
    auto noBus = busOnly.environment();
    // Only this copy loses the address, so the loop covers both a missing bus and a running bus
    // with no keyring on it.
    noBus.erase("DBUS_SESSION_BUS_ADDRESS");
    const std::string requests[] = {R"({"v":1,"op":"probe"})", Request("get", kRoot, "a"),
                                    SetRequest(kRoot, "a", "s"), Request("delete", kRoot, "a")};
    for (const auto& environment : {noBus, busOnly.environment()}) {
        for (const std::string& request : requests)
            EXPECT_EQ(AnswerWithoutWaiting(environment, request), kUnavailable) << request;
    }
    EXPECT_FALSE(busOnly.serviceActivationRequested());
}

} // namespace
