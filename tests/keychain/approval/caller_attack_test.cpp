// The key service serves only the genuine broker serving the genuine host,
// tried as a program of the person would, with the real parts the approval
// tests use: the service (built to trust the tests' anchor, signed by their
// team) as a user of its own on a private system bus, polkitd and pkttyagent,
// a TPM simulator, the signed test host and its broker as a throwaway user.
#include "support/keyring_session.h"
#include "support/signed_host.h"
#include "support/system_services.h"
#include "support/tpm_simulator.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <thread>
#include <unistd.h>

namespace halvo::keychain {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

test::TpmSimulator* simulator = nullptr;

const std::string kService = SERVICE_ROOT;
const std::string kNotAllowed = std::string(KEY_SERVICE_NAME) + ".Error.NotAllowed";
const std::string kChallenge = R"({"purpose":"halvo.task-permission.v1","task":"deploy"})";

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

std::string Hex(const std::string& bytes) {
    std::string hex;
    for (unsigned char c : bytes) {
        hex += "0123456789abcdef"[c >> 4];
        hex += "0123456789abcdef"[c & 15];
    }
    return hex;
}

std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The process `parent` started, once it runs `program`.
pid_t ChildRunning(pid_t parent, const fs::path& program) {
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
        std::ifstream children("/proc/" + std::to_string(parent) + "/task/" +
                               std::to_string(parent) + "/children");
        pid_t child = 0;
        while (children >> child) {
            std::error_code error;
            if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == program)
                return child;
        }
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

std::string WaitForFile(const fs::path& file) {
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
        std::string text = test::ReadFile(file);
        if (!text.empty()) return text;
        std::this_thread::sleep_for(20ms);
    }
    return "no result";
}

class ServedOnlyToTheBroker : public ::testing::Test {
protected:
    void SetUp() override {
        if (!simulator) GTEST_SKIP() << *test::IsolateNetwork();
        if (auto reason = test::SystemServicesUnavailable()) GTEST_SKIP() << *reason;
        if (!simulator->running()) simulator->start();
        const fs::path files = KEY_SERVICE_FILES;
        services_ = std::make_unique<test::SystemServices>(test::SystemServicesOptions{
            .busPolicies = {files / (std::string(KEY_SERVICE_NAME) + ".conf")},
            .polkitActions = {files / (std::string(KEY_SERVICE_ACTION) + ".policy")},
            .polkitRules = {files / "50-halvo-key-service.rules"},
            .serviceUser = true});
        fs::create_directory(kState);
        ASSERT_EQ(::chown(kState.c_str(), services_->serviceUid(), static_cast<gid_t>(-1)), 0);
        fs::permissions(kState, fs::perms::owner_all);
        startService(true);
        session_ = std::make_unique<test::KeyringSession>(
            test::KeyringOptions{.user = std::pair{services_->uid(), services_->gid()}});
        // Where the person's programs and their results live.
        fs::permissions(files_.path(), fs::perms::all);
        fs::copy_file(HOSTILE_CALLER, hostile_);
        fs::permissions(hostile_, fs::perms::owner_all | fs::perms::others_read |
                                      fs::perms::others_exec | fs::perms::group_read |
                                      fs::perms::group_exec);
    }

    void TearDown() override {
        session_.reset();
        services_.reset();
    }

    void startService(bool mayReadOtherProcesses) {
        if (service_ > 0) services_->stopService(service_);
        service_ =
            services_->startService({test::SignedTestKeyService()}, {{"STATE_DIRECTORY", kState}},
                                    KEY_SERVICE_NAME, mayReadOtherProcesses);
    }

    // The host started as the person, with its broker (or `broker`) reading
    // the host's standard input.
    test::StartedProcess startHost(const fs::path& broker = {},
                                   const std::vector<std::string>& arguments = {}) {
        test::HostRun options;
        options.env = session_->environment();
        options.env["DBUS_SYSTEM_BUS_ADDRESS"] = test::SystemServices::kBusAddress;
        if (!broker.empty()) options.broker = broker;
        options.brokerArguments = arguments;
        test::HostCommand command = Host().command(options, true);
        std::vector<std::string> argv = asUser();
        argv.insert(argv.end(), command.argv.begin(), command.argv.end());
        return test::startProcess(test::ExecArguments(argv, command.env), {});
    }

    json finishHost(test::StartedProcess& host, const json& request) {
        test::HostResult result = test::HostResultFrom(test::finishProcess(host, request.dump()));
        json reply = json::parse(result.out, nullptr, false);
        EXPECT_FALSE(reply.is_discarded()) << result.out << result.err;
        return reply;
    }

    std::vector<std::string> asUser() const {
        return {"/usr/bin/setpriv", "--reuid=" + std::to_string(services_->uid()),
                "--regid=" + std::to_string(services_->gid()), "--clear-groups", "--"};
    }

    // The token data of a presence key the genuine host had made.
    std::string presenceKey() {
        test::StartedProcess host = startHost();
        json key = finishHost(host, {{"v", 1},
                                     {"op", "approval_key"},
                                     {"service", kService},
                                     {"account", "tasks"},
                                     {"kind", "presence"}});
        EXPECT_EQ(key["ok"], true) << key << services_->serviceLog();
        auto stored =
            session_->run({"secret-tool", "lookup", "service", kService, "account", "tasks"});
        EXPECT_EQ(stored.status, 0) << stored.err;
        return stored.out;
    }

    // Lets the person's program go on, with an agent registered for the
    // process the bus names as the caller; its answer, and whether the agent
    // asked anything.
    std::string letGo(pid_t caller, const std::string& name, bool* asked) {
        std::unique_ptr<test::PolkitAgent> agent = services_->startAgent(caller);
        std::ofstream(files_.path() / (name + ".go")) << "go";
        std::string outcome = WaitForFile(files_.path() / (name + ".result"));
        *asked = agent->waitForPasswordPrompt(2s);
        return outcome;
    }

    std::vector<std::string> hostileArguments(const std::string& mode, const std::string& token,
                                              const std::string& name) const {
        return {mode, Hex(token), (files_.path() / (name + ".go")).string(),
                (files_.path() / (name + ".result")).string()};
    }

    const fs::path kState = "/run/dbus/keys-state";
    std::unique_ptr<test::SystemServices> services_;
    std::unique_ptr<test::KeyringSession> session_;
    pid_t service_ = -1;
    test::TempDir files_;
    const fs::path hostile_ = files_.path() / "hostile_caller";
};

// A program of the person, not started by the host, with the stored token
// data: on its own connection, passing that connection as the proof, or
// through gdbus passing its standard input.
TEST_F(ServedOnlyToTheBroker, ASameUsersProgramIsNotServedAndNobodyIsAsked) {
    std::string token = presenceKey();
    ASSERT_FALSE(token.empty());

    std::vector<std::string> argv = asUser();
    argv.push_back(hostile_);
    for (const auto& argument : hostileArguments("direct", token, "direct"))
        argv.push_back(argument);
    test::StartedProcess program =
        test::startProcess(test::ExecArguments(argv, services_->environment()), {});
    bool asked = true;
    EXPECT_EQ(letGo(program.pid, "direct", &asked), kNotAllowed) << services_->serviceLog();
    EXPECT_FALSE(asked);
    test::finishProcess(program, "");

    std::string bytes = "[";
    for (unsigned char c : token)
        bytes += (bytes.size() > 1 ? ", " : "") + std::string("byte 0x") +
                 "0123456789abcdef"[c >> 4] + "0123456789abcdef"[c & 15];
    bytes += "]";
    std::string challenge = "[";
    for (unsigned char c : kChallenge)
        challenge += (challenge.size() > 1 ? ", " : "") + std::to_string(c);
    challenge += "]";
    test::ProcessResult gdbus = services_->runAsUser(
        {"/usr/bin/gdbus", "call", "--system", "--dest", KEY_SERVICE_NAME, "--object-path",
         KEY_SERVICE_PATH, "--method", std::string(KEY_SERVICE_NAME) + ".Sign", bytes,
         "@ay " + challenge, "'send the report'", "handle 0"});
    EXPECT_NE(gdbus.err.find(kNotAllowed), std::string::npos) << gdbus.err;
}

// The host starts a program of the person's choosing in the broker's place:
// it connects, hands the connection to a child, and becomes the genuine
// broker, which then serves the host. The child's call on that connection
// names the genuine broker's process, which no longer holds it.
TEST_F(ServedOnlyToTheBroker, AConnectionHandedOnBeforeTheBrokerStartsIsRefused) {
    std::string token = presenceKey();
    ASSERT_FALSE(token.empty());

    std::vector<std::string> arguments = hostileArguments("exec", token, "exec");
    arguments.push_back(Host().broker().string());
    test::StartedProcess host = startHost(hostile_, arguments);
    pid_t broker = ChildRunning(host.pid, Host().broker());
    ASSERT_GT(broker, 0) << "the broker did not start in the program's place";
    bool asked = true;
    EXPECT_EQ(letGo(broker, "exec", &asked), kNotAllowed) << services_->serviceLog();
    EXPECT_FALSE(asked);

    // The genuine broker it became still serves its host.
    json status = finishHost(host, {{"v", 1}, {"op", "biometry_status"}});
    EXPECT_EQ(status["ok"], true) << status;
}

TEST_F(ServedOnlyToTheBroker, WithoutTheCapabilityTheServiceRefusesAndSaysWhy) {
    std::string token = presenceKey();
    ASSERT_FALSE(token.empty());
    startService(false);

    test::StartedProcess host = startHost();
    pid_t broker = ChildRunning(host.pid, Host().broker());
    ASSERT_GT(broker, 0);
    std::unique_ptr<test::PolkitAgent> agent = services_->startAgent(broker);
    json reply = finishHost(host, {{"v", 1},
                                   {"op", "approve"},
                                   {"service", kService},
                                   {"account", "tasks"},
                                   {"kind", "presence"},
                                   {"message_b64", Base64(kChallenge)},
                                   {"reason", "Allow the task 'deploy'?"},
                                   {"timeout_s", 30}});
    EXPECT_EQ(reply["ok"], false) << reply;
    EXPECT_EQ(reply["error"], "denied") << reply;
    EXPECT_FALSE(agent->waitForPasswordPrompt(1s)) << agent->transcript();
    EXPECT_NE(services_->serviceLog().find("CAP_SYS_PTRACE"), std::string::npos)
        << services_->serviceLog();
}

} // namespace
} // namespace halvo::keychain

int main(int argc, char** argv) {
    halvo::test::IsolateMounts();
    return halvo::test::RunTestsWithSimulator(argc, argv, halvo::keychain::simulator);
}
