// The access request through the system's pinentry, which the test replaces
// with a scripted one in its own mount namespace.
#include "e2e/tool_fixture.h"
#include "support/namespaces.h"

#include <optional>

namespace halvo::calendar::vdir::test {
namespace {

using namespace halvo::calendar::test;

// Puts a scripted program in the place of the system's pinentry for each test. Tests choose its
// behaviour through an environment variable passed to the tool, or replace the program altogether.
class AccessPrompt : public CalendarTool {
protected:
    void SetUp() override {
        system_.emplace(SCRIPTED_PINENTRY, "/usr/bin/pinentry");
        // Without the replacement the tool would start the machine's own pinentry, so the test is
        // skipped with the reason.
        if (system_->failure()) GTEST_SKIP() << *system_->failure();
    }

    // What /usr/bin/pinentry runs for the rest of the test.
    void usePinentry(const fs::path& program) {
        // The old binding is released before the new one is made, so two never lie on the same
        // path.
        system_.reset();
        system_.emplace(program, "/usr/bin/pinentry");
        EXPECT_EQ(system_->failure(), std::nullopt);
    }

private:
    std::optional<halvo::test::BoundFile> system_;
};

TEST_F(AccessPrompt, TheAnswerDecidesAndIsRemembered) {
    struct Case {
        const char* mode;
        std::string out;
        int status;
        std::string decision; // the privacy file afterwards; empty: absent
    };
    // Only a clear answer is written down: agreement as full_access, a refusal as denied. A prompt
    // that times out, disappears or answers with nonsense leaves the state undecided and no file.
    // Everything short of agreement exits with 3.
    const Case cases[] = {
        {"ok", "{\"ok\":true,\"status\":\"full_access\"}\n", 0, "full_access\n"},
        {"cancel", errorLine("Calendar access was not granted (status: denied)."), 3, "denied\n"},
        {"not-confirmed", errorLine("Calendar access was not granted (status: denied)."), 3,
         "denied\n"},
        {"timeout", errorLine("Calendar access was not granted (status: not_determined)."), 3, ""},
        {"vanish", errorLine("Calendar access was not granted (status: not_determined)."), 3, ""},
        {"garbage", errorLine("Calendar access was not granted (status: not_determined)."), 3, ""},
        {"flood", errorLine("Calendar access was not granted (status: not_determined)."), 3, ""},
    };
    for (const Case& c : cases) {
        // Each case has to start undecided, or the decision remembered from the one before would
        // answer in place of the prompt.
        fs::remove(data / "privacy/calendars");
        extraEnv["SCRIPTED_PINENTRY"] = c.mode;
        auto r = run({"request-access"});
        EXPECT_EQ(r.out, c.out) << c.mode;
        EXPECT_EQ(r.status, c.status) << c.mode;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(fs::exists(data / "privacy/calendars") ? read(data / "privacy/calendars") : "",
                  c.decision)
            << c.mode;
    }
    // Once granted, no prompt is shown again.
    extraEnv["SCRIPTED_PINENTRY"] = "ok";
    // The last case left no decision, so this call is the one that grants access.
    run({"request-access"});
    extraEnv["SCRIPTED_PINENTRY"] = "cancel";
    // The prompt would now refuse, so success shows that it was not asked. Using another command
    // shows that the decision holds beyond request-access.
    EXPECT_EQ(run({"calendars"}).status, 0);
}

TEST_F(AccessPrompt, TheSystemsPinentryAsksWithTheToolsTexts) {
    extraEnv["SCRIPTED_PINENTRY_LOG"] = (home.path() / "pinentry.log").string();
    // There is no decision yet, so create itself brings up the prompt and carries on once access
    // is granted.
    auto r = run({"create", "--title", "after asking", "--start", "2026-10-07T10:00"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read(data / "privacy/calendars"), "full_access\n");
    std::string log = read(home.path() / "pinentry.log");
    EXPECT_NE(log.find("SETTITLE Halvo Brenn\n"), std::string::npos) << log;
    // A command in pinentry's protocol ends at the line break, so breaks within the text are sent
    // as %0A.
    EXPECT_NE(log.find("SETDESC \u201cHalvo Brenn\u201d would like full access to your "
                       "calendars.%0A%0AHalvo Brenn reads and manages calendar events when you "
                       "ask it to.\n"),
              std::string::npos)
        << log;
}

TEST_F(AccessPrompt, APromptThatCannotStartGrantsNothing) {
    write(home.path() / "not-a-program", "pinentry\n");
    // One program exits at once without saying anything, the other is only a text file.
    const fs::path programs[] = {"/bin/true", home.path() / "not-a-program"};
    for (const fs::path& program : programs) {
        usePinentry(program);
        auto r = run({"events", "--from", "2026-10-07", "--to", "2026-10-08"});
        EXPECT_EQ(r.out, errorLine("Calendar access was not granted (status: not_determined)."))
            << program;
        EXPECT_EQ(r.status, 3);
        // A failed prompt is not remembered as a refusal, so the second program also starts from
        // an undecided state.
        EXPECT_FALSE(fs::exists(data / "privacy/calendars"));
    }
}

} // namespace
} // namespace halvo::calendar::vdir::test
