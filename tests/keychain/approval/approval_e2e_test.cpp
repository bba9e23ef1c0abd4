// "biometry_status", "approval_key" and "approve" end to end: separate broker
// runs from the signed host against a TPM simulator and GNOME Keyring on a
// private bus, a scripted pinentry in place of the person and no fprintd.
// After every run the TPM holds no object of the broker's.
#include "BrokerRun.h"
#include "secret_service/SessionTools.h"
#include "support/keyring_session.h"
#include "support/tpm_simulator.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sstream>
#include <thread>

namespace halvo::keychain::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

test::TpmSimulator* simulator = nullptr;

const std::string kService = SERVICE_ROOT;
const std::string kChallenge =
    R"({ "purpose":"halvo.task-permission.v1",  "task":"deploy", "n":1 })";

std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string Unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

pid_t ParentOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("PPid:")) return static_cast<pid_t>(std::stoi(line.substr(5)));
    return 0;
}

class Approvals : public ::testing::Test {
protected:
    test::KeyringSession session;
    fs::path home = session.home();
    fs::path pinentryLog = home / "pinentry.log";
    std::string pinentryMode = "ok";

    void SetUp() override {
        if (!simulator) GTEST_SKIP() << *test::IsolateNetwork();
        if (!simulator->running()) simulator->start();
        std::ofstream(home / "gpg-agent.conf") << "pinentry-program " << SCRIPTED_PINENTRY << "\n";
    }
    void TearDown() override {
        if (simulator && simulator->running()) {
            EXPECT_EQ(simulator->transientHandles().size(), 0u) << "objects left in the TPM";
        }
    }

    std::map<std::string, std::string> environment() {
        std::map<std::string, std::string> env = session.environment();
        env.insert_or_assign("GNUPGHOME", home.string());
        env.insert_or_assign("DBUS_SYSTEM_BUS_ADDRESS",
                             "unix:path=" + (home / "no-system-bus").string());
        env.insert_or_assign("SCRIPTED_PINENTRY", pinentryMode);
        env.insert_or_assign("SCRIPTED_PINENTRY_LOG", pinentryLog.string());
        env.insert_or_assign("SCRIPTED_PINENTRY_STATE", (home / "pinentry.state").string());
        return env;
    }

    json run(const json& request, int expectedStatus = 0) {
        BrokerReply reply = runBroker(request.dump(), environment());
        EXPECT_EQ(reply.status, expectedStatus) << reply.line;
        EXPECT_EQ(reply.errors, "");
        EXPECT_TRUE(reply.line.ends_with("\n") &&
                    std::count(reply.line.begin(), reply.line.end(), '\n') == 1)
            << reply.line;
        return json::parse(reply.line);
    }

    json approvalKey(const std::string& kind = "presence", const std::string& account = "tasks") {
        return run({{"v", 1},
                    {"op", "approval_key"},
                    {"service", kService},
                    {"account", account},
                    {"kind", kind}});
    }

    json approveRequest(const std::string& challenge, double timeout, const std::string& kind) {
        return {{"v", 1},
                {"op", "approve"},
                {"service", kService},
                {"account", "tasks"},
                {"kind", kind},
                {"message_b64", Base64(challenge)},
                {"reason", "Allow the task 'deploy'?"},
                {"timeout_s", timeout}};
    }

    json approve(const std::string& challenge, double timeout = 30, int expectedStatus = 0,
                 const std::string& kind = "presence") {
        return run(approveRequest(challenge, timeout, kind), expectedStatus);
    }

    int prompts() {
        std::ifstream in(pinentryLog);
        std::stringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        int n = 0;
        for (std::size_t at = text.find("CONFIRM"); at != std::string::npos;
             at = text.find("CONFIRM", at + 1))
            ++n;
        return n;
    }

    // The item as another client of the keychain sees it.
    std::string labelOf(const std::string& account = "tasks") {
        return test::LabelOf(session, kService, account);
    }
    std::string secretOf(const std::string& account = "tasks") {
        test::ProcessResult r =
            session.run({"secret-tool", "lookup", "service", kService, "account", account});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // What the host application does: openssl checks the signature over the
    // exact challenge bytes with the public key from "approval_key".
    bool opensslVerifies(const std::string& publicKey, const std::string& challenge,
                         const std::string& signature) {
        const std::string spkiPrefix("\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08"
                                     "\x2a\x86\x48\xce\x3d\x03\x01\x07\x03\x42\x00",
                                     26);
        std::string pem = Base64(spkiPrefix + Unbase64(publicKey));
        std::ofstream(home / "key.pem") << "-----BEGIN PUBLIC KEY-----\n"
                                        << pem.substr(0, 64) << "\n"
                                        << pem.substr(64) << "\n-----END PUBLIC KEY-----\n";
        std::ofstream(home / "challenge", std::ios::binary) << challenge;
        std::ofstream(home / "signature", std::ios::binary) << Unbase64(signature);
        test::ProcessResult r = test::runProcess(
            {"/usr/bin/openssl", "dgst", "-sha256", "-verify", (home / "key.pem").string(),
             "-signature", (home / "signature").string(), (home / "challenge").string()},
            {{"PATH", "/usr/bin:/bin"}});
        return r.status == 0 && r.out == "Verified OK\n";
    }
};

TEST_F(Approvals, TheFirstCallCreatesTheKeyAndLaterOnesReturnIt) {
    json first = approvalKey("presence");
    ASSERT_EQ(first["ok"], true) << first;
    EXPECT_EQ(first["created"], true);
    std::string publicKey = first["public_key_b64"];
    EXPECT_EQ(publicKey.size(), 88u);
    std::string point = Unbase64(publicKey);
    ASSERT_EQ(point.size(), 65u);
    EXPECT_EQ(point[0], '\x04');
    EXPECT_EQ(labelOf(), "Halvo Brenn approval key");

    // A second call, even for the other kind, answers the same key.
    for (const char* kind : {"presence", "biometric"}) {
        json again = approvalKey(kind);
        EXPECT_EQ(again["created"], false) << kind;
        EXPECT_EQ(again["public_key_b64"], publicKey) << kind;
    }
    // The key keeps its presence rule: pinentry confirms, fprintd is not asked.
    json approved = approve(kChallenge, 30, 0, "biometric");
    ASSERT_EQ(approved["ok"], true) << approved;
    EXPECT_TRUE(opensslVerifies(publicKey, kChallenge, approved["signature_b64"]));
    EXPECT_EQ(prompts(), 1);
}

TEST_F(Approvals, DataThatIsNoKeyIsReplacedAndADeletedKeyIsNotMadeAgain) {
    json set = run({{"v", 1},
                    {"op", "set"},
                    {"service", kService},
                    {"account", "tasks"},
                    {"secret_b64", Base64("not token data")},
                    {"label", "Kept label"}});
    ASSERT_EQ(set["ok"], true) << set;
    EXPECT_EQ(secretOf(), "not token data");
    json made = approvalKey();
    EXPECT_EQ(made["created"], true) << made;
    EXPECT_EQ(labelOf(), "Kept label");
    EXPECT_NE(secretOf(), "not token data");

    json removed = run({{"v", 1}, {"op", "delete"}, {"service", kService}, {"account", "tasks"}});
    ASSERT_EQ(removed["ok"], true) << removed;
    json remade = approvalKey();
    EXPECT_EQ(remade["created"], true);
    EXPECT_NE(remade["public_key_b64"], made["public_key_b64"]);
}

TEST_F(Approvals, AConfirmedApprovalIsSignedEachTimeItIsAsked) {
    std::string publicKey = approvalKey()["public_key_b64"];
    for (int i = 1; i <= 2; ++i) {
        json approved = approve(kChallenge);
        ASSERT_EQ(approved["ok"], true) << approved;
        EXPECT_TRUE(opensslVerifies(publicKey, kChallenge, approved["signature_b64"]));
        EXPECT_FALSE(opensslVerifies(publicKey, kChallenge + " ", approved["signature_b64"]));
        EXPECT_EQ(prompts(), i) << "every approval asks the person";
    }
}

TEST_F(Approvals, ThePersonCancellingOrNotAnsweringSignsNothing) {
    approvalKey();
    pinentryMode = "cancel";
    EXPECT_EQ(approve(kChallenge)["error"], "cancelled");

    pinentryMode = "hang";
    auto start = Clock::now();
    json late = approve(kChallenge, 5);
    auto took = Clock::now() - start;
    EXPECT_EQ(late["error"], "timed_out") << late;
    EXPECT_EQ(late["message"], "the person did not confirm");
    EXPECT_GE(took, std::chrono::seconds(5));
    EXPECT_LT(took, std::chrono::seconds(8));
    std::ifstream asked(pinentryLog);
    std::stringstream text;
    text << asked.rdbuf();
    EXPECT_NE(text.str().find("SETTIMEOUT 5\n"), std::string::npos)
        << "the prompt ends with the time the request gave";
}

TEST_F(Approvals, ChallengesThatAreNotTaskPermissionsNeverPrompt) {
    approvalKey();
    for (const std::string& challenge :
         {std::string(R"({"purpose":"halvo.task-permission.v2"})"),
          std::string(R"(["halvo.task-permission.v1"])"), std::string("not json at all")}) {
        json refused = approve(challenge, 30, 2);
        EXPECT_EQ(refused["error"], "invalid_request") << challenge;
        EXPECT_EQ(refused["message"], "not a task-permission challenge");
    }
    EXPECT_EQ(prompts(), 0);
}

TEST_F(Approvals, NoKeyYetIsNoKey) {
    json reply = approve(kChallenge);
    EXPECT_EQ(reply["error"], "no_key");
    EXPECT_EQ(reply["status"], -25300);
    EXPECT_EQ(prompts(), 0);
}

TEST_F(Approvals, ABiometricKeyHasNoReaderToConfirmIt) {
    approvalKey("biometric");
    EXPECT_EQ(approve(kChallenge)["error"], "no_hardware");
    EXPECT_EQ(prompts(), 0);
}

TEST_F(Approvals, WhatTheMachineCanConfirm) {
    json status = run({{"v", 1}, {"op", "biometry_status"}});
    EXPECT_EQ(status, json::parse(R"({"ok":true,"biometry":"no_hardware","device_owner":true,
                                      "secure_enclave":true,"v":1})"));

    approvalKey();
    simulator->stop();
    status = run({{"v", 1}, {"op", "biometry_status"}});
    EXPECT_EQ(status["secure_enclave"], false) << status;
    EXPECT_EQ(status["device_owner"], true);

    json noTpm = approvalKey("presence", "another");
    EXPECT_EQ(noTpm, json::parse(R"({"ok":false,"error":"no_secure_enclave",
                                     "message":"this Mac has no usable Secure Enclave","v":1})"));
    EXPECT_EQ(labelOf("another"), "<none>") << "nothing stored";
    EXPECT_EQ(approve(kChallenge)["error"], "key_invalid");
    EXPECT_EQ(prompts(), 0);
}

TEST_F(Approvals, ManyBrokersAtOnceEachGetAKeyAndLeaveTheTpmClean) {
    std::vector<std::thread> brokers;
    std::vector<json> replies(4);
    for (int i = 0; i < 4; ++i)
        brokers.emplace_back([&, i] {
            BrokerReply reply = runBroker(json{{"v", 1},
                                               {"op", "approval_key"},
                                               {"service", kService},
                                               {"account", "copy-" + std::to_string(i)},
                                               {"kind", "presence"}}
                                              .dump(),
                                          environment());
            replies[static_cast<std::size_t>(i)] = json::parse(reply.line);
        });
    for (auto& t : brokers)
        t.join();
    for (const json& reply : replies)
        EXPECT_EQ(reply["created"], true) << reply;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(labelOf("copy-" + std::to_string(i)), "Halvo Brenn approval key") << i;
}

TEST_F(Approvals, AKilledBrokerTakesItsPromptWithIt) {
    approvalKey();
    pinentryMode = "hang";
    test::HostRun options;
    options.request = approveRequest(kChallenge, 60, "presence").dump();
    options.env = environment();
    test::HostResult hostResult;
    std::jthread host([&] { hostResult = Host().run(options); });
    auto until = Clock::now() + std::chrono::seconds(10);
    while (prompts() == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(prompts(), 1);

    std::ifstream state(home / "pinentry.state");
    std::string field;
    pid_t pinentry = 0;
    state >> field >> pinentry;
    ASSERT_GT(pinentry, 0);
    pid_t broker = ParentOf(pinentry);
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(broker) + "/exe"),
              fs::canonical(Host().broker()))
        << "the prompt's parent is the broker";
    kill(broker, SIGKILL);
    host.join();
    EXPECT_EQ(hostResult.status, 128 + SIGKILL);

    // The prompt dies with the broker (its parent), whoever reaps it then.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        std::ifstream status("/proc/" + std::to_string(pinentry) + "/status");
        std::string line;
        gone = true;
        while (std::getline(status, line))
            if (line.starts_with("State:") && line.find('Z') == std::string::npos) gone = false;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "pinentry " << pinentry << " outlived the broker";
}

} // namespace
} // namespace halvo::keychain::testing

int main(int argc, char** argv) {
    return halvo::test::RunTestsWithSimulator(argc, argv, halvo::keychain::testing::simulator);
}
