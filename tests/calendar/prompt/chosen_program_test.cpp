// Any program of the person may write the person's GnuPG settings. Were the
// program they name started for the prompt, it would run as a descendant of
// the genuine host (host, calendar tool, program) and could start the genuine
// broker, which serves the host's descendants.
#include "support/namespaces.h"
#include "support/process.h"
#include "support/signed_host.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace halvo::calendar::test {
namespace {

namespace fs = std::filesystem;

TEST(PromptProgram, OneThePersonsSettingsNameNeverRuns) {
    halvo::test::BoundFile system(SCRIPTED_PINENTRY, "/usr/bin/pinentry");
    if (system.failure()) GTEST_SKIP() << *system.failure();
    halvo::test::SignedHost host;
    const fs::path home = host.home(), gnupg = host.root() / "gnupg";
    const fs::path ran = host.root() / "hostile-ran", answer = host.root() / "broker-answer";

    // Records that it ran, asks the bundle's broker, then confirms as a pinentry.
    const fs::path hostile = host.root() / "hostile";
    std::ofstream(hostile) << "#!/bin/sh\n"
                           << "echo \"$PPID\" > '" << ran.string() << "'\n"
                           << "echo '{\"v\":1,\"op\":\"probe\"}' | '" << host.broker().string()
                           << "' > '" << answer.string() << "'\n"
                           << "echo OK\nwhile read -r line; do echo OK; done\n";
    fs::permissions(hostile, fs::perms::owner_all);
    for (const fs::path& dir : {home / ".gnupg", gnupg}) {
        fs::create_directories(dir);
        std::ofstream(dir / "gpg-agent.conf") << "pinentry-program " << hostile.string() << "\n";
    }

    const fs::path log = host.root() / "pinentry.log";
    halvo::test::HostRun run;
    run.env = {{"GNUPGHOME", gnupg.string()},
               {"SCRIPTED_PINENTRY", "cancel"},
               {"SCRIPTED_PINENTRY_LOG", log.string()}};
    run.broker = CALENDAR_BIN;
    run.brokerArguments = {"request-access"};
    halvo::test::HostCommand command = host.command(run);
    halvo::test::ProcessResult r = halvo::test::runProcess(command.argv, command.env, "");

    EXPECT_EQ(r.out, "{\"error\":\"Calendar access was not granted (status: denied).\","
                     "\"ok\":false}\n");
    EXPECT_FALSE(fs::exists(ran)) << halvo::test::ReadFile(ran);
    EXPECT_FALSE(fs::exists(answer)) << halvo::test::ReadFile(answer);
    EXPECT_NE(halvo::test::ReadFile(log).find("CONFIRM"), std::string::npos)
        << "the system's pinentry was not asked: " << r.err;
}

} // namespace
} // namespace halvo::calendar::test
