// The pinentry prompt, against a scripted pinentry.
#include "privacy/PinentryPrompt.h"
#include "support/process.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace halvo::calendar::privacy {
namespace {

namespace fs = std::filesystem;
using Answer = ConfirmationPrompt::Answer;

// The fixture drives a PinentryPrompt against the program at SCRIPTED_PINENTRY, which takes its
// orders from environment variables. A test names a mode, gets back the answer that confirm made
// of it, and can compare the log the program left. GoogleTest builds a new fixture for each test,
// so no test sees the log of another.
class Pinentry : public testing::Test {
protected:
    halvo::test::TempDir dir;
    // Initialised from dir, so it has to stay declared after it: members are built in declaration
    // order.
    fs::path log = dir.path() / "pinentry.log";

    Answer ask(const char* mode, const fs::path& program = SCRIPTED_PINENTRY) {
        // The last argument tells setenv to overwrite. Without it the second case of a loop would
        // still run in the mode of the first.
        setenv("SCRIPTED_PINENTRY", mode, 1);
        setenv("SCRIPTED_PINENTRY_LOG", log.c_str(), 1);
        PinentryPrompt prompt(program, std::chrono::seconds(30));
        // The percent sign and the line break are here for the escaping check, which expects them
        // in the log as %25 and %0A.
        return prompt.confirm("Halvo Brenn", "Calendar 100% yours\nline two");
    }

    std::string logged() {
        // A log that was not written leaves the stream closed and gives an empty string, so a
        // comparison fails with a readable difference and nothing throws.
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(Pinentry, AnswersMapToTheConfirmation) {
    // A user who declines is told apart from a prompt that got no decision: cancel and
    // not-confirmed are refusals, while a timeout and a program that goes away both count as no
    // answer.
    const std::pair<const char*, Answer> cases[] = {
        {"ok", Answer::Confirmed},          {"cancel", Answer::Refused},
        {"not-confirmed", Answer::Refused}, {"timeout", Answer::NoAnswer},
        {"vanish", Answer::NoAnswer},
    };
    for (auto [mode, answer] : cases)
        EXPECT_EQ(ask(mode), answer) << mode;
}

TEST_F(Pinentry, SpeaksAssuanWithEscapedTexts) {
    ask("ok");
    // The whole conversation is compared, order included, so an added or moved command fails here.
    // The 30 is the timeout ask passes to the prompt.
    EXPECT_EQ(logged(), "SETTITLE Halvo Brenn\n"
                        "SETDESC Calendar 100%25 yours%0Aline two\n"
                        "SETOK Allow\n"
                        "SETCANCEL Don't Allow\n"
                        "SETTIMEOUT 30\n"
                        "CONFIRM\n"
                        "BYE\n");
    // The percent sign must not be escaped after the others, or the %0D made from the carriage
    // return would turn into %250D.
    EXPECT_EQ(assuanEscape("a%b\r\nc"), "a%25b%0D%0Ac");
}

TEST_F(Pinentry, APinentryThatNeverAnswersIsGivenUp) {
    setenv("SCRIPTED_PINENTRY", "hang", 1);
    // Built by hand because ask would wait with its 30 seconds; one second keeps the test short.
    PinentryPrompt prompt(SCRIPTED_PINENTRY, std::chrono::seconds(1));
    EXPECT_EQ(prompt.confirm("Halvo Brenn", "waiting"), Answer::NoAnswer);
}

TEST_F(Pinentry, AProgramThatCannotRunGivesNoAnswer) {
    // Three failures give one answer: a path that does not exist, a file that may be executed but
    // is no program, and a program that runs and ends without speaking the protocol.
    EXPECT_EQ(ask("ok", dir.path() / "missing"), Answer::NoAnswer);
    fs::path notProgram = dir.path() / "plain-file";
    std::ofstream(notProgram) << "not a program";
    // The execute bit is needed to get past the permission check, so that running the file fails
    // on its contents.
    fs::permissions(notProgram, fs::perms::owner_all);
    EXPECT_EQ(ask("ok", notProgram), Answer::NoAnswer);
    EXPECT_EQ(ask("ok", "/bin/true"), Answer::NoAnswer);
}

TEST_F(Pinentry, ProgramComesFromTheAgentConfiguration) {
    // No configuration file exists in the directory yet, so this is the default.
    EXPECT_EQ(pinentryProgram(dir.path()), "/usr/bin/pinentry");
    // The last matching line wins over /usr/bin/first. The commented line and the longer key
    // pinentry-program-x do not match, and blanks around the value are dropped while the one
    // inside it stays.
    std::ofstream(dir.path() / "gpg-agent.conf") << "# pinentry-program /commented\n"
                                                    "default-cache-ttl 60\n"
                                                    "pinentry-program /usr/bin/first\n"
                                                    "pinentry-program-x /not/this\n"
                                                    "  pinentry-program   /opt/pin entry  \n";
    EXPECT_EQ(pinentryProgram(dir.path()), "/opt/pin entry");
}

} // namespace
} // namespace halvo::calendar::privacy
