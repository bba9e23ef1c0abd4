// Approvals end to end with the real parts: the broker, started by the signed
// test host as a throwaway user with GNOME Keyring on a session bus of that
// user, asks the key service (run as a service user of its own, on a private
// system bus, over a TPM simulator) to sign; the service asks polkit, whose
// pkttyagent the test types into, or fprintd with libfprint's virtual reader,
// beside a notification daemon on a virtual screen. Everything runs in the
// test's own mount and network namespaces.
#include "support/keyring_session.h"
#include "support/notification_daemon.h"
#include "support/signed_host.h"
#include "support/stress.h"
#include "support/system_services.h"
#include "support/tpm_simulator.h"
#include "support/virtual_screen.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace halvo::keychain {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Handed by reference to RunTestsWithSimulator in main. While it is null, SetUp skips the tests.
test::TpmSimulator* simulator = nullptr;

const std::string kService = SERVICE_ROOT;
// The uneven spacing is deliberate: the signature must cover these exact bytes, and a JSON text
// parsed and written out again would come out different and fail the check in opensslVerifies.
const std::string kChallenge =
    R"({ "purpose":"halvo.task-permission.v1",  "task":"deploy", "n":1 })";
const std::string kReason = "Allow the task 'deploy'?";

std::string Base64(const std::string& bytes) {
    // Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
    // terminating zero, hence the + 1. For 91 bytes that is 4 * 31 + 1 = 125. The returned count
    // leaves the zero out, so the resize drops it.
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
    // EVP_DecodeBlock counts the padding as decoded zero bytes. A 65-byte value has 88 characters
    // ending in one "=", for which it returns 66, so one byte has to come off.
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// The process `parent` started, once it has exec'd `program`.
pid_t ChildRunning(pid_t parent, const fs::path& program, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // This list holds the children started by the parent's main thread. It is read anew on
        // each pass, because the child may not exist yet.
        std::ifstream children("/proc/" + std::to_string(parent) + "/task/" +
                               std::to_string(parent) + "/children");
        pid_t child = 0;
        while (children >> child) {
            std::error_code error;
            // Between fork and exec the link still names the parent's program, so a child counts
            // only once the link names the wanted one. If the child has already ended, the error
            // overload returns an empty path, which does not match, instead of throwing.
            if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == program)
                return child;
        }
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

// One bundle for every test; its tree must be the throwaway user's to run.
const test::SignedHost& Host() {
    static const auto host = [] {
        auto made = std::make_unique<test::SignedHost>();
        fs::permissions(made->root(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
        return made;
    }();
    return *host;
}

// What the person does once the password prompt is there. Away types nothing and lets the deadline
// pass.
enum class Person { RightPassword, WrongPassword, Cancels, Away };

// scripts/demo runs these tests to show an approval: each request, what the
// agent showed the person and each reply are printed as they happen.
bool Showing() {
    static const bool showing = std::getenv("HALVO_APPROVAL_DEMO") != nullptr;
    return showing;
}

class Approvals : public ::testing::Test {
protected:
    void SetUp() override {
        if (!simulator) GTEST_SKIP() << *test::IsolateNetwork();
        if (auto reason = test::SystemServicesUnavailable()) GTEST_SKIP() << *reason;
        // A test may have stopped the shared simulator, as
        // ATpmStoppedDuringAnApprovalStillGetsOneReply does, so it is started again when needed.
        if (!simulator->running()) simulator->start();
        const fs::path files = KEY_SERVICE_FILES;
        services_ = std::make_unique<test::SystemServices>(test::SystemServicesOptions{
            .busPolicies = {files / (std::string(KEY_SERVICE_NAME) + ".conf")},
            .polkitActions = {files / (std::string(KEY_SERVICE_ACTION) + ".policy")},
            .polkitRules = {files / "50-halvo-key-service.rules"},
            .serviceUser = true});
        fs::create_directory(kState);
        // The service runs under its own user and must be able to write its state. The -1 leaves
        // the group as it is, and the mode set next shuts out everyone but the owner, the
        // approving user included.
        ASSERT_EQ(::chown(kState.c_str(), services_->serviceUid(), static_cast<gid_t>(-1)), 0);
        fs::permissions(kState, fs::perms::owner_all);
        startService();
        // Comes after the services because the session belongs to the user they created.
        session_ = std::make_unique<test::KeyringSession>(
            test::KeyringOptions{.user = std::pair{services_->uid(), services_->gid()}});
    }

    void TearDown() override {
        // Reverse order of SetUp: the session runs as the user that the services provide. TearDown
        // also runs after a skipped SetUp, so both pointers and the simulator may be null here.
        session_.reset();
        services_.reset();
        if (simulator && simulator->running()) {
            // Each request has to unload what it loaded into the TPM; objects left behind would
            // take up its few slots. A stopped simulator cannot be asked, so the check is then
            // passed over.
            EXPECT_EQ(simulator->transientHandles().size(), 0u) << "objects left in the TPM";
        }
    }

    void startService() {
        service_ = services_->startService({test::SignedTestKeyService()},
                                           {{"STATE_DIRECTORY", kState}}, KEY_SERVICE_NAME);
    }

    std::map<std::string, std::string> environment() {
        auto env = session_->environment();
        env["DBUS_SYSTEM_BUS_ADDRESS"] = test::SystemServices::kBusAddress;
        // Applied last, so a test's own values win over those of the session and the bus address.
        for (const auto& [key, value] : extraEnvironment)
            env[key] = value;
        return env;
    }

    // What a test does while the broker runs: given the broker's pid while it
    // waits for its request, it prepares and returns what then runs beside it.
    using During = std::function<std::function<void()>(pid_t)>;

    // Runs one request through the host as the user.
    json run(const json& request, const During& whileRunning = {}) {
        test::HostRun options;
        options.request = request.dump();
        options.env = environment();
        test::HostCommand command = Host().command(options, true);
        std::vector<std::string> argv = {
            "/usr/bin/setpriv", "--reuid=" + std::to_string(services_->uid()),
            "--regid=" + std::to_string(services_->gid()), "--clear-groups", "--"};
        argv.insert(argv.end(), command.argv.begin(), command.argv.end());
        if (inSession) argv = services_->inSession(command.argv);
        test::ExecArguments exec(argv, command.env);
        test::StartedProcess child = test::startProcess(exec, {});
        std::future<void> during;
        if (whileRunning) {
            pid_t broker = ChildRunning(child.pid, Host().broker(), 10s);
            EXPECT_GT(broker, 0) << "the broker did not start";
            during = std::async(std::launch::async, whileRunning(broker));
        }
        if (Showing())
            std::printf("$ echo '%s' | Halvo Brenn halvo-keychain\n", options.request.c_str());
        test::HostResult result = test::HostResultFrom(test::finishProcess(child, options.request));
        if (during.valid()) during.get();
        if (Showing()) std::printf("%s  (exit status %d)\n", result.out.c_str(), result.status);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
        json reply = json::parse(result.out, nullptr, false);
        EXPECT_FALSE(reply.is_discarded()) << result.out;
        return reply;
    }

    // The first call for an item makes the key and says "created": true; later calls return the
    // same public key with false.
    json approvalKey(const std::string& kind) {
        return run({{"v", 1},
                    {"op", "approval_key"},
                    {"service", kService},
                    {"account", "tasks"},
                    {"kind", kind}});
    }

    json approveRequest(const std::string& kind, double timeout = 30) {
        return {{"v", 1},
                {"op", "approve"},
                {"service", kService},
                {"account", "tasks"},
                {"kind", kind},
                {"message_b64", Base64(kChallenge)},
                {"reason", kReason},
                {"timeout_s", timeout}};
    }

    // An approval of a presence key with the person at polkit's agent.
    json approveAs(Person person, double timeout = 30, std::string* shown = nullptr) {
        // The outer lambda may capture by reference because run() does not return before the
        // parallel part ends. The inner one outlives the outer call, so it copies what it needs,
        // and the shared pointer keeps the agent registered until it is done. Afterwards it waits
        // 3 seconds, or for Away the timeout plus 2, so a timeout of 2 keeps the agent for 4
        // seconds.
        auto agentRun = [&](pid_t broker) -> std::function<void()> {
            // Registered before the request reaches the service.
            std::shared_ptr<test::PolkitAgent> agent = services_->startAgent(broker);
            return [=, this] {
                // Typing before the prompt could be lost, so the agent's output is awaited first.
                // The prompt also proves that polkit really asked.
                if (!agent->waitForPasswordPrompt(15s)) {
                    ADD_FAILURE() << "no password prompt: " << agent->transcript();
                    return;
                }
                if (person == Person::RightPassword) agent->type(services_->password());
                // The prefix makes it differ from the right password, whatever that is.
                if (person == Person::WrongPassword) agent->type("not-" + services_->password());
                if (person == Person::Cancels) agent->interrupt();
                // Taken after typing, so it holds what the person was shown up to then.
                if (shown) *shown = agent->transcript();
                if (Showing())
                    std::printf(
                        "# the person's agent (pkttyagent) shows, and the test types:\n%s%s\n",
                        agent->transcript().c_str(),
                        person == Person::RightPassword   ? "<the user's password>"
                        : person == Person::WrongPassword ? "<a wrong password>"
                                                          : "");
                // The agent stays until the broker has its answer.
                std::this_thread::sleep_for(person == Person::Away ? timeout * 1s + 2s : 3s);
            };
        };
        return run(approveRequest("presence", timeout), agentRun);
    }

    json approveWithScan(int finger, double timeout = 30) {
        return run(approveRequest("biometric", timeout), [&](pid_t) -> std::function<void()> {
            return [this, finger] {
                try {
                    // Finger 0 stands for nobody touching the reader. A scan that throws becomes a
                    // test failure with the service log, instead of being rethrown by get() in
                    // run().
                    if (finger > 0) services_->scan(finger);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what() << "\n" << services_->serviceLog();
                }
            };
        });
    }

    // A program's own call of the service's Sign, with the given token data
    // (a genuine challenge unless told), and no descriptor for its proof.
    static std::vector<std::string> signCall(const std::string& tokenData,
                                             const std::string& message = kChallenge,
                                             const std::string& reason = "'why'") {
        auto bytesOf = [](const std::string& data) {
            std::string bytes = "[";
            for (unsigned char c : data)
                bytes += (bytes.size() > 1 ? ", " : "") + std::string("byte 0x") +
                         "0123456789abcdef"[c >> 4] + "0123456789abcdef"[c & 15];
            return bytes + "]";
        };
        return {"/usr/bin/gdbus",   "call",           "--system",
                "--dest",           KEY_SERVICE_NAME, "--object-path",
                KEY_SERVICE_PATH,   "--method",       std::string(KEY_SERVICE_NAME) + ".Sign",
                bytesOf(tokenData), bytesOf(message), reason,
                "handle 0"};
    }

    std::string storedTokenData() {
        // Looks the item up as a program of the same user can, so the tests hold the same bytes
        // that such a program could get.
        auto r = session_->run({"secret-tool", "lookup", "service", kService, "account", "tasks"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // What the host application does: openssl checks the signature over the
    // exact challenge bytes with the public key from "approval_key".
    bool opensslVerifies(const std::string& publicKey, const std::string& signature) {
        // The length is given because the prefix ends in a zero byte, which the constructor for
        // plain C strings would drop. Adding the 65 bytes of an uncompressed point gives 91 bytes,
        // or 124 Base64 characters, which are split below into lines of 64 and 60.
        const std::string spkiPrefix("\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08"
                                     "\x2a\x86\x48\xce\x3d\x03\x01\x07\x03\x42\x00",
                                     26);
        std::string pem = Base64(spkiPrefix + Unbase64(publicKey));
        fs::path dir = files_.path();
        // Each stream is a temporary that closes at the end of its statement, so the files are
        // complete before openssl reads them.
        std::ofstream(dir / "key.pem") << "-----BEGIN PUBLIC KEY-----\n"
                                       << pem.substr(0, 64) << "\n"
                                       << pem.substr(64) << "\n-----END PUBLIC KEY-----\n";
        std::ofstream(dir / "challenge", std::ios::binary) << kChallenge;
        std::ofstream(dir / "signature", std::ios::binary) << Unbase64(signature);
        test::ProcessResult r = test::runProcess(
            {"/usr/bin/openssl", "dgst", "-sha256", "-verify", (dir / "key.pem").string(),
             "-signature", (dir / "signature").string(), (dir / "challenge").string()},
            {{"PATH", "/usr/bin:/bin"}});
        // Both the exit status and the text must agree before the signature counts as verified.
        return r.status == 0 && r.out == "Verified OK\n";
    }

    // The whole reply for a refusal. The message is the same for every error name, so the tests
    // tell the cases apart by "error". Comparing JSON objects ignores the order of their keys.
    static json Failed(const std::string& error) {
        return {
            {"ok", false}, {"error", error}, {"message", "the person did not confirm"}, {"v", 1}};
    }

    const fs::path kState = "/run/dbus/keys-state";
    std::map<std::string, std::string> extraEnvironment;
    // The host runs in the person's graphical session (startGraphicalAgent).
    bool inSession = false;
    std::unique_ptr<test::SystemServices> services_;
    std::unique_ptr<test::KeyringSession> session_;
    pid_t service_ = -1;
    test::TempDir files_;
};

TEST_F(Approvals, APresenceApprovalIsSignedOnlyAfterTheRightPassword) {
    json key = approvalKey("presence");
    ASSERT_EQ(key["ok"], true) << key << services_->serviceLog();
    EXPECT_EQ(key["created"], true);
    // Compares the whole reply, so the second call must return the key from the first and add no
    // further fields.
    EXPECT_EQ(approvalKey("presence"), json({{"ok", true},
                                             {"public_key_b64", key["public_key_b64"]},
                                             {"created", false},
                                             {"v", 1}}));

    std::string shown;
    json signed_ = approveAs(Person::RightPassword, 30, &shown);
    ASSERT_EQ(signed_["ok"], true) << signed_ << services_->serviceLog();
    EXPECT_TRUE(opensslVerifies(key["public_key_b64"], signed_["signature_b64"]));
    EXPECT_NE(shown.find("Halvo Brenn"), std::string::npos) << shown;
    // The person must see what is being approved: the reason from the request has to reach the
    // agent's text unchanged.
    EXPECT_NE(shown.find(kReason), std::string::npos) << shown;

    EXPECT_EQ(approveAs(Person::WrongPassword), Failed("failed"));
    // pkttyagent ends on Ctrl-C without telling polkit the person dismissed
    // it; a graphical agent's Cancel comes back as "cancelled".
    EXPECT_EQ(approveAs(Person::Cancels), Failed("failed"));
    // No agent is started here, so polkit has nobody to put the question to and the request fails
    // without a wait for the deadline.
    EXPECT_EQ(run(approveRequest("presence")), Failed("failed")) << "no agent: nobody to ask";
    auto start = Clock::now();
    EXPECT_EQ(approveAs(Person::Away, 2), Failed("timed_out"));
    // The agent stays about 4 seconds after the prompt and run() waits for it, so the bound is
    // well above the 2-second timeout yet below the default of 30.
    EXPECT_LT(Clock::now() - start, 15s) << "the deadline ends the pending check";
}

TEST_F(Approvals, ABiometricApprovalNeedsAMatchingFingerOfTheEnrolledSet) {
    // Enrolled before the key is made, because a biometric key is bound to the set of fingers
    // present at that moment.
    services_->enrollFinger(1);
    json key = approvalKey("biometric");
    ASSERT_EQ(key["ok"], true) << key << services_->serviceLog();
    json signed_ = approveWithScan(1);
    ASSERT_EQ(signed_["ok"], true) << signed_ << services_->serviceLog();
    EXPECT_TRUE(opensslVerifies(key["public_key_b64"], signed_["signature_b64"]));
    EXPECT_EQ(approveWithScan(2), Failed("failed"));
    // Finger 0 means no scan, so the 2-second timeout has to end the request.
    EXPECT_EQ(approveWithScan(0, 2), Failed("timed_out"));

    auto deleted =
        test::runProcess({"/usr/bin/fprintd-delete", services_->user()}, services_->environment());
    ASSERT_EQ(deleted.status, 0) << deleted.out << deleted.err;
    // The same finger under another name makes a different set, so the key no longer fits. The
    // next request scans nothing: the answer must come from comparing the sets, as waiting for the
    // reader would give "timed_out".
    services_->enrollFinger(1, "left-index-finger");
    EXPECT_EQ(approveWithScan(0), Failed("key_invalid")) << "the enrolled set changed: no scan";
}

// fprintd's verdict counts only from fprintd's own connection: a program of
// the person that announces a match while the scan waits, to everyone or to
// the service alone, signs nothing.
TEST_F(Approvals, AForgedFingerprintVerdictIsIgnored) {
    services_->enrollFinger(1);
    json key = approvalKey("biometric");
    ASSERT_EQ(key["ok"], true) << key << services_->serviceLog();
    auto ask = [&](const std::string& destination, const std::string& path, const char* method,
                   const std::string& argument = "") {
        std::vector<std::string> call = {
            "/usr/bin/gdbus", "call", "--system", "--dest", destination,
            "--object-path",  path,   "--method", method};
        if (!argument.empty()) call.push_back(argument);
        test::ProcessResult r = services_->runAsUser(call);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(r.out.find('\'') + 1, r.out.rfind('\'') - r.out.find('\'') - 1);
    };
    std::string device = ask("net.reactivated.Fprint", "/net/reactivated/Fprint/Manager",
                             "net.reactivated.Fprint.Manager.GetDefaultDevice");
    std::string service = ask("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.GetNameOwner", KEY_SERVICE_NAME);
    ASSERT_TRUE(device.starts_with("/net/reactivated/Fprint/Device/")) << device;
    ASSERT_TRUE(service.starts_with(":")) << service;

    json reply = run(approveRequest("biometric", 8), [&](pid_t) -> std::function<void()> {
        return [&] {
            // Once the scan has begun.
            std::this_thread::sleep_for(3s);
            for (const std::string& destination : {std::string(), service}) {
                std::vector<std::string> emit = {"/usr/bin/gdbus",
                                                 "emit",
                                                 "--system",
                                                 "--object-path",
                                                 device,
                                                 "--signal",
                                                 "net.reactivated.Fprint.Device.VerifyStatus",
                                                 "'verify-match'",
                                                 "true"};
                if (!destination.empty()) emit.insert(emit.begin() + 3, {"--dest", destination});
                test::ProcessResult r = services_->runAsUser(emit);
                EXPECT_EQ(r.status, 0) << r.err;
            }
        };
    });
    EXPECT_EQ(reply, Failed("timed_out")) << services_->serviceLog();
}

TEST_F(Approvals, WhatTheMachineCanConfirm) {
    json status = run({{"v", 1}, {"op", "biometry_status"}});
    // No finger is enrolled in this test, so biometry is "not_enrolled", while the password check
    // and the key store are reported as there.
    EXPECT_EQ(status, json({{"ok", true},
                            {"biometry", "not_enrolled"},
                            {"device_owner", true},
                            {"secure_enclave", true},
                            {"v", 1}}));
    // With the service gone the broker still gives a proper reply, with an error that says no key
    // can be made here.
    services_->stopService(service_);
    EXPECT_EQ(approvalKey("presence"), json({{"ok", false},
                                             {"error", "no_secure_enclave"},
                                             {"message", "this Mac has no usable Secure Enclave"},
                                             {"v", 1}}));
}

// The attacks of a program of the same user, each of which must fail.
TEST_F(Approvals, NothingButThePersonsConfirmationSigns) {
    json key = approvalKey("presence");
    ASSERT_EQ(key["ok"], true) << key << services_->serviceLog();
    std::string token = storedTokenData();

    // A pinentry that always says yes changes nothing: polkit still asks.
    std::ofstream(files_.path() / "yes") << "#!/bin/sh\necho OK\nwhile read l; do echo OK; done\n";
    fs::permissions(files_.path() / "yes", fs::perms::all);
    std::ofstream(files_.path() / "gpg-agent.conf")
        << "pinentry-program " << (files_.path() / "yes").string() << "\n";
    fs::permissions(files_.path(), fs::perms::all);
    extraEnvironment["GNUPGHOME"] = files_.path().string();
    EXPECT_EQ(run(approveRequest("presence")), Failed("failed"));

    // The stored token data, sent to the service by the user's own program:
    // it is not the broker, so nobody is asked.
    auto signDirectly = [&](const std::string& data, bool asUser) {
        std::vector<std::string> call = signCall(data);
        return asUser ? services_->runAsUser(call)
                      : test::runProcess(call, services_->environment());
    };
    test::ProcessResult direct = signDirectly(token, true);
    EXPECT_NE(direct.status, 0);
    EXPECT_NE(direct.err.find(".Error.NotAllowed"), std::string::npos) << direct.err;

    // Another user (here root) asking for the user's key: refused before anyone is asked.
    test::ProcessResult other = signDirectly(token, false);
    EXPECT_NE(other.err.find(".Error.NotAllowed"), std::string::npos) << other.err;

    // The kind rewritten in the stored data: the service's seal no longer holds.
    std::string rewritten = token;
    rewritten[41] = static_cast<char>(1);
    auto stored = session_->run(
        {"secret-tool", "store", "--label=x", "service", kService, "account", "tasks"}, rewritten);
    ASSERT_EQ(stored.status, 0) << stored.err;
    extraEnvironment.clear();
    EXPECT_EQ(run(approveRequest("biometric")),
              json({{"ok", false},
                    {"error", "key_invalid"},
                    {"message", "the approval key could not be opened"},
                    {"v", 1}}));
}

// What a program of the person sends the service itself, to be shown or
// signed, is refused before polkit is asked: the program is not the broker
// (the service's own checks of the challenge and the reason, which come next,
// are the rules' unit tests).
TEST_F(Approvals, WhatCannotBeShownOrSignedIsRefusedBeforeAnyoneIsAsked) {
    json key = approvalKey("presence");
    ASSERT_EQ(key["ok"], true) << key << services_->serviceLog();
    std::string token = storedTokenData();
    const std::pair<std::string, std::string> cases[] = {
        {kChallenge, "'send the report\\n==== REQUEST VERIFIED ===='"},
        {kChallenge, "'" + std::string(1024, 'a') + "'"},
        {R"({"task":"wire-transfer","to":"attacker"})", "'send the report'"},
        {R"({"purpose":"halvo.task-permission.v2"})", "'send the report'"},
    };
    for (const auto& [message, reason] : cases) {
        test::ProcessResult r = services_->runAsUser(signCall(token, message, reason));
        EXPECT_NE(r.err.find(".Error.NotAllowed"), std::string::npos) << reason << r.err;
    }
}

// The key service's TPM or many brokers at once; ctest runs these apart
// from the rest, under the labels "fault" and "load".
using ApprovalFaults = Approvals;
using ApprovalLoad = Approvals;

TEST_F(ApprovalFaults, ATpmStoppedDuringAnApprovalStillGetsOneReply) {
    json key = approvalKey("presence");
    ASSERT_EQ(key["ok"], true) << key << services_->serviceLog();
    json reply = run(approveRequest("presence"), [&](pid_t broker) -> std::function<void()> {
        std::shared_ptr<test::PolkitAgent> agent = services_->startAgent(broker);
        return [=, this] {
            if (!agent->waitForPasswordPrompt(15s)) {
                ADD_FAILURE() << "no password prompt: " << agent->transcript();
                return;
            }
            // Stopped after the prompt and before the password: the person's confirmation still
            // goes through, and the step that fails is the use of the key afterwards. run() checks
            // that even then exactly one line comes back.
            simulator->stop();
            agent->type(services_->password());
            // Keeps the agent registered while polkit checks the password and the broker gets its
            // answer.
            std::this_thread::sleep_for(3s);
        };
    });
    EXPECT_EQ(reply, Failed("key_invalid"));
}

TEST_F(ApprovalLoad, ManyApprovalKeyCallsAtOnceMakeOneKey) {
    for (int round = 0; round < halvo::test::StressRounds(); ++round) {
        std::vector<std::future<json>> calls;
        // Each call starts a broker process of its own, so 50 processes race to find no key and
        // make one. Whichever comes second has to take over the stored key instead of replacing
        // it.
        for (int i = 0; i < 50; ++i)
            calls.push_back(
                std::async(std::launch::async, [&] { return approvalKey("presence"); }));
        std::vector<json> replies;
        // All replies are collected before the first assertion, so a failure does not leave calls
        // running behind it.
        for (auto& call : calls)
            replies.push_back(call.get());
        ASSERT_TRUE(replies[0].contains("public_key_b64")) << replies[0] << services_->serviceLog();
        int created = 0;
        for (const json& reply : replies) {
            EXPECT_EQ(reply["public_key_b64"], replies[0]["public_key_b64"]) << reply;
            created += reply["created"] == true;
        }
        // Only the first round starts without a key. The session lasts for the whole test, so
        // later rounds must find that key and report no new one.
        EXPECT_EQ(created, round == 0 ? 1 : 0);
        // One more call after the rush shows that the key handed out is also the one that was
        // stored.
        EXPECT_EQ(approvalKey("presence")["public_key_b64"], replies[0]["public_key_b64"]);
    }
}

// The try-again answer: a busy key service, or one that does not answer, must
// never cost the person their key, whose public half the host registered.
const json kTryAgain = {{"ok", false},
                        {"error", "locked"},
                        {"message", "no keychain is available"},
                        {"status", -25291},
                        {"v", 1}};

// The service serves a few requests of one user at once. Approvals through
// the genuine host whose agent never answers hold them all; what comes then
// is busy, never a reason to make a new key.
TEST_F(ApprovalFaults, ApprovalsPendingInEverySlotLeaveTheStoredKeyAsItWas) {
    json key = approvalKey("presence");
    ASSERT_EQ(key["ok"], true) << key << services_->serviceLog();
    const std::string token = storedTokenData();

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> prompted{0};
    std::vector<std::future<json>> pending;
    for (int i = 0; i < 4; ++i)
        pending.push_back(std::async(std::launch::async, [&] {
            return run(approveRequest("presence", 120), [&](pid_t broker) {
                std::shared_ptr<test::PolkitAgent> agent = services_->startAgent(broker);
                return std::function<void()>([agent, released, &prompted] {
                    if (agent->waitForPasswordPrompt(30s)) ++prompted;
                    released.wait();
                    agent->interrupt();
                    // The agent stays until the broker has its answer.
                    std::this_thread::sleep_for(3s);
                });
            });
        }));
    for (auto until = Clock::now() + 60s; prompted < 4 && Clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(prompted, 4) << services_->serviceLog();

    EXPECT_EQ(approvalKey("presence"), kTryAgain) << services_->serviceLog();
    EXPECT_EQ(storedTokenData(), token);
    EXPECT_EQ(run(approveRequest("presence")), kTryAgain);

    release.set_value();
    for (auto& approval : pending)
        EXPECT_EQ(approval.get(), Failed("failed"));
    EXPECT_EQ(storedTokenData(), token);
    EXPECT_EQ(approvalKey("presence"), json({{"ok", true},
                                             {"public_key_b64", key["public_key_b64"]},
                                             {"created", false},
                                             {"v", 1}}));
}

// The bus fails the broker while it checks the stored key: the service is
// stopped in its tracks (no answer in time) or gone from the bus.
TEST_F(ApprovalFaults, ABusFailureDuringApprovalKeyLeavesTheItemAsItWas) {
    json key = approvalKey("presence");
    ASSERT_EQ(key["ok"], true) << key << services_->serviceLog();
    const std::string token = storedTokenData();
    const json kept = {
        {"ok", true}, {"public_key_b64", key["public_key_b64"]}, {"created", false}, {"v", 1}};

    ASSERT_EQ(::kill(service_, SIGSTOP), 0);
    json reply = approvalKey("presence");
    ASSERT_EQ(::kill(service_, SIGCONT), 0);
    EXPECT_EQ(reply, kTryAgain);
    EXPECT_EQ(storedTokenData(), token);
    EXPECT_EQ(approvalKey("presence"), kept) << services_->serviceLog();

    services_->stopService(service_);
    EXPECT_EQ(approvalKey("presence"), json({{"ok", false},
                                             {"error", "no_secure_enclave"},
                                             {"message", "this Mac has no usable Secure Enclave"},
                                             {"v", 1}}));
    EXPECT_EQ(storedTokenData(), token);
    startService();
    EXPECT_EQ(approvalKey("presence"), kept) << services_->serviceLog();
}

// The person's own graphical agent (polkit-gnome) on a screen, registered for
// their session, asks while the genuine host waits for a presence approval:
// what it shows them is kept as a screenshot in the build tree, and the
// password typed into it signs.
TEST_F(Approvals, APresenceApprovalAsksOnThePersonsScreen) {
    test::VirtualScreen screen;
    if (auto why = services_->startGraphicalAgent(screen.display())) GTEST_SKIP() << *why;
    inSession = true;
    json key = approvalKey("presence");
    ASSERT_EQ(key["ok"], true) << key << services_->serviceLog();
    json signed_ = run(approveRequest("presence"), [&](pid_t) -> std::function<void()> {
        return [&] {
            std::string window = screen.waitForWindow(test::SystemServices::kAgentWindow, 30s);
            if (window.empty()) {
                ADD_FAILURE() << "no dialog came up\n" << services_->serviceLog();
                return;
            }
            fs::create_directories(APPROVAL_SCREENSHOTS);
            // Details name the action and its vendor; the screenshot waits
            // for the dialog to draw them.
            EXPECT_TRUE(screen.press(window, {"alt+d"}));
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(screen.screenshot(fs::path(APPROVAL_SCREENSHOTS) / "presence-dialog.png"));
            EXPECT_TRUE(screen.type(window, services_->password()));
            EXPECT_TRUE(screen.press(window, {"Return"}));
        };
    });
    ASSERT_EQ(signed_["ok"], true) << signed_ << services_->serviceLog();
    EXPECT_TRUE(opensslVerifies(key["public_key_b64"], signed_["signature_b64"]));
}

// Shown as given, so that markup in the body must have been escaped.
const std::string kNoticeReason = "Send the Q3 report <draft> & invoice to Ana?";

std::string Field(const json& notice, const char* name) {
    return notice.contains(name) ? notice[name].value("data", "") : "";
}

// A fingerprint scan shows nothing of what it approves: the broker's notice on
// the person's desktop does, seen here by a real notification daemon on a
// virtual screen, with a screenshot kept in the build tree.
TEST_F(Approvals, ABiometricApprovalShowsWhatItApprovesWhileTheScanRuns) {
    test::VirtualScreen screen;
    test::NotificationDaemon dunst(*session_, {services_->uid(), services_->gid()},
                                   screen.display());
    services_->enrollFinger(1);
    json key = approvalKey("biometric");
    ASSERT_EQ(key["ok"], true) << key << services_->serviceLog();

    json request = approveRequest("biometric");
    request["reason"] = kNoticeReason;
    int displayedDuringScan = -1;
    json signed_ = run(request, [&](pid_t) -> std::function<void()> {
        return [&] {
            std::string window = screen.waitForWindow(test::NotificationDaemon::kWindowName, 30s);
            EXPECT_NE(window, "") << "no notice came up";
            displayedDuringScan = dunst.displayed();
            fs::create_directories(APPROVAL_SCREENSHOTS);
            EXPECT_TRUE(screen.screenshot(fs::path(APPROVAL_SCREENSHOTS) / "biometric-notice.png"));
            services_->scan(1);
        };
    });
    ASSERT_EQ(signed_["ok"], true) << signed_ << services_->serviceLog();
    EXPECT_TRUE(opensslVerifies(key["public_key_b64"], signed_["signature_b64"]));
    EXPECT_EQ(displayedDuringScan, 1);
    EXPECT_EQ(dunst.displayed(), 0) << "the notice outlived the scan";

    json seen = dunst.history();
    ASSERT_EQ(seen.size(), 1u) << seen;
    EXPECT_EQ(Field(seen[0], "appname"), "Halvo Brenn");
    EXPECT_EQ(Field(seen[0], "summary"), "Halvo Brenn asks you to approve");
    // dunst reads the body as markup: the reason arrives escaped, to be shown as sent.
    EXPECT_EQ(Field(seen[0], "body"), "Send the Q3 report &lt;draft&gt; &amp; invoice to Ana?\n\n"
                                      "Touch the fingerprint reader to approve.");

    // No finger comes: the deadline ends the scan, and the notice with it.
    EXPECT_EQ(approveWithScan(0, 5), Failed("timed_out"));
    EXPECT_EQ(dunst.displayed(), 0);
    EXPECT_EQ(dunst.history().size(), 2u);
}

} // namespace
} // namespace halvo::keychain

int main(int argc, char** argv) {
    // Has to come first: the simulator, the services and the brokers are started later and inherit
    // the mount namespace this process has by then.
    halvo::test::IsolateMounts();
    return halvo::test::RunTestsWithSimulator(argc, argv, halvo::keychain::simulator);
}
