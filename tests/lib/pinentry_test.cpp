// The shared pinentry prompt, against a scripted pinentry.
#include "pinentry/Assuan.h"
#include "pinentry/Pinentry.h"
#include "support/process.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace halvo::pinentry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs Prompt::confirm against a scripted program that is steered through the environment:
// SCRIPTED_PINENTRY picks how it behaves, and the log and state variables name the files it
// writes. The fixture points those files into a fresh directory for each test, and the tests read
// them back to see what was said and how the program was started. The mode has to be set before
// confirm() starts the program. Environment, signal actions and standard error belong to the whole
// process, so tests that change them put them back.
const Texts kTexts{"Halvo Brenn", "Calendar 100% yours\nline two", "Allow", "Don't Allow"};

// A file that does not exist yet reads as empty, which the cancel test needs while it polls the
// log.
std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Pinentry : public testing::Test {
protected:
    // Must stay ahead of log and state, whose initialisers use it.
    halvo::test::TempDir dir;
    fs::path log = dir.path() / "pinentry.log";
    fs::path state = dir.path() / "pinentry.state";

    void SetUp() override {
        setenv("SCRIPTED_PINENTRY_LOG", log.c_str(), 1);
        setenv("SCRIPTED_PINENTRY_STATE", state.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("SCRIPTED_PINENTRY_LOG");
        unsetenv("SCRIPTED_PINENTRY_STATE");
    }

    Answer ask(const char* mode, const fs::path& program = SCRIPTED_PINENTRY) {
        setenv("SCRIPTED_PINENTRY", mode, 1);
        Prompt prompt(program);
        return prompt.confirm(kTexts, 30s);
    }

    // A line of what the program recorded about itself at its start.
    std::string startState(const std::string& field) {
        // The 2 covers the colon and one separator: for SigIgn, the value starts at 6 + 2 = 8.
        // Without such a line the answer is "missing".
        std::istringstream lines(slurp(state));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(field + ":")) return line.substr(field.size() + 2);
        return "missing";
    }
};

TEST_F(Pinentry, AnswersMapToTheConfirmation) {
    const std::pair<const char*, Answer> cases[] = {
        {"ok", Answer::Confirmed},          {"cancel", Answer::Refused},
        {"not-confirmed", Answer::Refused}, {"timeout", Answer::TimedOut},
        {"vanish", Answer::NoAnswer},
    };
    for (auto [mode, answer] : cases)
        EXPECT_EQ(ask(mode), answer) << mode;
}

TEST_F(Pinentry, SpeaksAssuanWithEscapedTexts) {
    ask("ok");
    // The whole exchange is compared, so order counts: the settings come before CONFIRM. Assuan is
    // made of lines, so the newline in the description travels as %0A, and the percent sign, which
    // starts an escape, as %25.
    EXPECT_EQ(slurp(log), "SETTITLE Halvo Brenn\n"
                          "SETDESC Calendar 100%25 yours%0Aline two\n"
                          "SETOK Allow\n"
                          "SETCANCEL Don't Allow\n"
                          "SETTIMEOUT 30\n"
                          "CONFIRM\n"
                          "BYE\n");
    EXPECT_EQ(assuanEscape("a%b\r\nc"), "a%25b%0D%0Ac");
}

// A question before the usage text heads pinentry-gnome3's dialog (its prompt
// text); the other programs show no prompt text on a confirmation, so there
// it stays the description's first line.
TEST_F(Pinentry, AnOpeningQuestionHeadsTheDialogWhereTheProgramShowsAPrompt) {
    // The blank line parts the question from the rest. For gnome3 it becomes the prompt and
    // "Because." the description; otherwise both newlines stay in the description as %0A%0A. A
    // flavor of gnome3:curses does not count as gnome3.
    const Texts asking{"Halvo Brenn", "Would you?\n\nBecause.", "Allow", "Don't Allow"};
    const std::pair<const char*, std::string> cases[] = {
        {"gnome3",
         "GETINFO flavor\nSETTITLE Halvo Brenn\nSETPROMPT Would you?\nSETDESC Because.\n"},
        {"gtk2", "GETINFO flavor\nSETTITLE Halvo Brenn\nSETDESC Would you?%0A%0ABecause.\n"},
        {"gnome3:curses",
         "GETINFO flavor\nSETTITLE Halvo Brenn\nSETDESC Would you?%0A%0ABecause.\n"},
        {"", "GETINFO flavor\nSETTITLE Halvo Brenn\nSETDESC Would you?%0A%0ABecause.\n"},
    };
    setenv("SCRIPTED_PINENTRY", "ok", 1);
    for (const auto& [flavor, exchange] : cases) {
        // Removed so that starts_with sees this round's exchange and not an earlier one.
        fs::remove(log);
        if (*flavor)
            setenv("SCRIPTED_PINENTRY_FLAVOR", flavor, 1);
        else
            unsetenv("SCRIPTED_PINENTRY_FLAVOR");
        Prompt prompt(SCRIPTED_PINENTRY);
        EXPECT_EQ(prompt.confirm(asking, 30s), Answer::Confirmed);
        EXPECT_TRUE(slurp(log).starts_with(exchange)) << flavor << "\n" << slurp(log);
    }
    unsetenv("SCRIPTED_PINENTRY_FLAVOR");
}

TEST_F(Pinentry, TheTimeoutIsRoundedUpToWholeSeconds) {
    setenv("SCRIPTED_PINENTRY", "ok", 1);
    Prompt prompt(SCRIPTED_PINENTRY);
    // Rounding 4001 ms down to 4 seconds would let the program end the question before the
    // caller's time is up.
    EXPECT_EQ(prompt.confirm(kTexts, 4001ms), Answer::Confirmed);
    EXPECT_NE(slurp(log).find("SETTIMEOUT 5\n"), std::string::npos);
}

TEST_F(Pinentry, APinentryThatNeverAnswersIsGivenUp) {
    setenv("SCRIPTED_PINENTRY", "hang", 1);
    Prompt prompt(SCRIPTED_PINENTRY);
    // Here the prompt itself gives up, which is NoAnswer; TimedOut is for a program that reports
    // the timeout.
    EXPECT_EQ(prompt.confirm(kTexts, 1s), Answer::NoAnswer);
}

TEST_F(Pinentry, AProgramThatCannotRunGivesNoAnswer) {
    EXPECT_EQ(ask("ok", dir.path() / "missing"), Answer::NoAnswer);
    fs::path notProgram = dir.path() / "plain-file";
    std::ofstream(notProgram) << "not a program";
    // With the execute bit set, the failure comes from starting the file and not from its
    // permissions. /bin/true below does start, but ends without speaking the protocol.
    fs::permissions(notProgram, fs::perms::owner_all);
    EXPECT_EQ(ask("ok", notProgram), Answer::NoAnswer);
    EXPECT_EQ(ask("ok", "/bin/true"), Answer::NoAnswer);
}

TEST_F(Pinentry, AProgramThatIsNoFileIsPassedOver) {
    // Directories carry execute bits as well, so a check of those bits alone would let this one
    // through.
    fs::create_directory(dir.path() / "program-dir");
    EXPECT_FALSE(isRunnable(dir.path() / "program-dir"));
    EXPECT_EQ(ask("ok", dir.path() / "program-dir"), Answer::NoAnswer);
    EXPECT_TRUE(isRunnable(SCRIPTED_PINENTRY));
}

// The caller may ignore SIGPIPE and block signals on some threads; the program
// must not inherit either, or a pinentry answering BYE on a closed pipe
// complains instead of ending quietly.
TEST_F(Pinentry, TheProgramStartsWithDefaultSignalsAndAnEmptyMask) {
    struct sigaction ignore {
    }, oldPipe{}, oldHup{};
    // Ignored signals and the blocked mask both survive exec, unlike handlers, so they must be
    // reset on the way to the program.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldPipe);
    sigaction(SIGHUP, &ignore, &oldHup);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    Answer answer = ask("ok");

    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    EXPECT_EQ(answer, Answer::Confirmed);
    // One bit stands for each signal: SIGHUP (1) and SIGPIPE (13), if still ignored, would show as
    // ...1001.
    EXPECT_EQ(startState("SigIgn"), "0000000000000000");
    EXPECT_EQ(startState("SigBlk"), "0000000000000000");
}

TEST_F(Pinentry, NothingTheProgramPrintsReachesTheCallersStandardError) {
    fs::path captured = dir.path() / "stderr";
    int saved = dup(STDERR_FILENO);
    int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDERR_FILENO);
    close(file);
    signal(SIGPIPE, SIG_IGN);
    Answer ok = ask("ok");
    Answer cancel = ask("cancel");
    signal(SIGPIPE, SIG_DFL);
    // Standard error is restored before the expectations, or their failure messages would land in
    // the captured file.
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(ok, Answer::Confirmed);
    EXPECT_EQ(cancel, Answer::Refused);
    EXPECT_EQ(slurp(captured), "");
}

TEST_F(Pinentry, CancelEndsAPendingPromptAtOnceAndReapsIt) {
    setenv("SCRIPTED_PINENTRY", "hang", 1);
    Prompt prompt(SCRIPTED_PINENTRY);
    std::thread timer([&] {
        // Once the program is waiting for the person.
        while (slurp(log).find("CONFIRM") == std::string::npos)
            std::this_thread::sleep_for(10ms);
        prompt.cancel();
    });
    auto start = Clock::now();
    Answer answer = prompt.confirm(kTexts, 60s);
    auto took = Clock::now() - start;
    timer.join();
    EXPECT_EQ(answer, Answer::Ended);
    EXPECT_LT(took, 5s);
    pid_t pid = std::stoi(startState("Pid"));
    // Signal 0 only asks whether the process exists. A child that ended but was not waited for
    // still does, so -1 shows that it was reaped.
    EXPECT_EQ(kill(pid, 0), -1) << "the program was not reaped";

    // A cancelled prompt never starts the program again.
    fs::remove(state);
    // Cancelling is lasting: the state file, just removed, does not come back.
    EXPECT_EQ(prompt.confirm(kTexts, 60s), Answer::Ended);
    EXPECT_FALSE(fs::exists(state));
}

TEST_F(Pinentry, CancelFromManyThreadsWhileStartingIsSafe) {
    setenv("SCRIPTED_PINENTRY", "hang", 1);
    for (int round = 0; round < 5; ++round) {
        Prompt prompt(SCRIPTED_PINENTRY);
        std::vector<std::thread> cancellers;
        for (int i = 0; i < 4; ++i)
            cancellers.emplace_back([&, i] {
                // The delays spread out by round: all 0 ms in the first, and 0, 20, 40 and 60 ms
                // in the last, so cancels meet the start at different points.
                std::this_thread::sleep_for(std::chrono::milliseconds(5 * i * round));
                prompt.cancel();
            });
        EXPECT_EQ(prompt.confirm(kTexts, 60s), Answer::Ended);
        // The threads hold a reference to prompt and must end before it is destroyed.
        for (auto& t : cancellers)
            t.join();
    }
}

} // namespace
} // namespace halvo::pinentry
