// Which pinentry program the prompt starts.
#include "pinentry/Program.h"
#include "support/process.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace halvo::pinentry {
namespace {

namespace fs = std::filesystem;

TEST(PinentryProgram, ProgramComesFromTheAgentConfiguration) {
    halvo::test::TempDir dir;
    EXPECT_EQ(programFor(dir.path()), "/usr/bin/pinentry");
    // The last matching line wins over the earlier one. Comments and longer option names are
    // skipped, and the outer spaces are trimmed while the one inside the path stays.
    std::ofstream(dir.path() / "gpg-agent.conf") << "# pinentry-program /commented\n"
                                                    "default-cache-ttl 60\n"
                                                    "pinentry-program /usr/bin/first\n"
                                                    "pinentry-program-x /not/this\n"
                                                    "  pinentry-program   /opt/pin entry  \n";
    EXPECT_EQ(programFor(dir.path()), "/opt/pin entry");
}

TEST(PinentryProgram, TheGnupgHomeIsGnupghomeElseUnderHome) {
    const char* saved = std::getenv("GNUPGHOME");
    // Copied because the pointer from getenv may no longer hold the old value once setenv has run.
    std::string keep = saved ? saved : "";
    setenv("GNUPGHOME", "/some/gnupg", 1);
    EXPECT_EQ(gnupgHome(), "/some/gnupg");
    unsetenv("GNUPGHOME");
    EXPECT_EQ(gnupgHome(), fs::path(std::getenv("HOME")) / ".gnupg");
    if (saved) setenv("GNUPGHOME", keep.c_str(), 1);
}

} // namespace
} // namespace halvo::pinentry
