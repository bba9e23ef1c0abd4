// The built broker's command line and process edges. Run directly it refuses
// every caller; served requests go through the signed test host.
#include "support/signed_host.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using halvo::test::ProcessOptions;
using halvo::test::ProcessResult;
using halvo::test::runProcess;
using halvo::test::TempDir;

// Starts the broker straight from the test process, with no signed host above it, so any path that
// checks the caller has to end in a refusal.
struct BrokerRun : testing::Test {
    TempDir home;
    ProcessResult run(std::vector<std::string> arguments, const std::string& input = {}) {
        // The list becomes the whole argv, so the program goes in front; run({}) starts the broker
        // with no arguments, which is the request mode.
        arguments.insert(arguments.begin(), KEYCHAIN_BIN);
        return runProcess(arguments, {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}},
                          input);
    }
};

TEST_F(BrokerRun, VersionWithoutCallerCheck) {
    // The probe on standard input must not show in the answer: the argument alone decides it, and
    // status is 0 where the same caller gets 3 for a request.
    ProcessResult r = run({"--version"}, R"({"v":1,"op":"probe"})");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"ok\":true,\"version\":\"1\",\"v\":1}\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(BrokerRun, OtherCommandLinesAreRefused) {
    // The doubled --version shows that the whole argument list has to match, not just its first
    // entry.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--version", "x"}, {"-v"}, {"--help"}, {"--version", "--version"}}) {
        ProcessResult r = run(arguments);
        EXPECT_EQ(r.status, 2) << arguments[0];
        // Compared as parsed JSON, so key order and spacing are free; the newline count below
        // still holds the reply to one line.
        EXPECT_EQ(nlohmann::json::parse(r.out),
                  nlohmann::json::parse(R"({"ok":false,"error":"invalid_request",
                      "message":"arguments are not accepted","v":1})"));
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(BrokerRun, UnverifiedCallerIsDeniedWithOneLine) {
    // Nothing, a well-formed request and 200000 blanks must get the same reply, so the refusal
    // cannot depend on the input.
    const std::string requests[] = {
        "",
        R"({"v":1,"op":"set","service":"org.example.halvo.brenn","account":"a","secret_b64":"c2VjcmV0"})",
        std::string(200000, ' '),
    };
    for (const std::string& input : requests) {
        ProcessResult r = run({}, input);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"denied\",\"message\":\"only Halvo Brenn "
                         "itself may use its keychain items\",\"v\":1}\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(BrokerRun, UnwritableOutputKeepsTheExitStatus) {
    // Writes to /dev/full fail with ENOSPC, so the reply is lost and only the exit status can
    // still tell the outcome: 0 here, 2 for the refused argument below.
    ProcessResult r = runProcess({KEYCHAIN_BIN, "--version"}, {{"HOME", home.path().string()}},
                                 ProcessOptions{.stdoutPath = "/dev/full"});
    EXPECT_EQ(r.status, 0);
    r = runProcess({KEYCHAIN_BIN, "-v"}, {{"HOME", home.path().string()}},
                   ProcessOptions{.stdoutPath = "/dev/full"});
    EXPECT_EQ(r.status, 2);
}

// Writing to a pipe nobody reads raises SIGPIPE, which by default kills the writer and would
// replace the statuses in this table. The signed host is needed for the rows that must get past
// the caller check.
TEST(BrokerOutput, AClosedOutputPipeKeepsEachExitStatus) {
    halvo::test::SignedHost host;
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        std::string request;
        bool outsideBundle;
        int status;
    } rows[] = {
        {"version", {"--version"}, "", false, 0},
        {"arguments refused", {"-v"}, "", false, 2},
        {"caller refused", {}, R"({"v":1,"op":"probe"})", true, 3},
        {"request refused", {}, R"({"v":1})", false, 2},
        {"operation ran", {}, R"({"v":1,"op":"probe"})", false, 0},
    };
    auto outside = host.root() / "halvo-keychain";
    // The same signed bytes in another place: lying outside the bundle is what makes the "caller
    // refused" row end in 3.
    std::filesystem::copy_file(host.broker(), outside);
    for (const auto& row : rows) {
        halvo::test::HostRun run;
        run.request = row.request;
        run.brokerArguments = row.arguments;
        run.closedOutput = true;
        if (row.outsideBundle) run.broker = outside;
        auto r = host.run(run);
        EXPECT_EQ(r.status, row.status) << row.name;
        EXPECT_EQ(r.err, "") << row.name;
    }
}

} // namespace
