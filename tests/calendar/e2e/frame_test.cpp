// The calendar tool run as its host runs it, against the real privacy file.
#include "e2e/tool_fixture.h"

using halvo::calendar::test::CalendarTool;
using halvo::test::ProcessOptions;
using halvo::test::ProcessResult;

namespace {

// Each case runs the real binary and expects status 1 with the error object on standard output and
// nothing on standard error. Command words match exactly: "Status" and "status-x" are unknown, and
// an empty word is reported as '' and does not fall back to the usage line that no words at all
// give.
TEST_F(CalendarTool, MissingAndUnknownCommands) {
    struct Case {
        std::vector<std::string> words;
        std::string out;
    };
    const Case cases[] = {
        {{},
         errorLine("usage: halvo-calendar "
                   "<status|request-access|calendars|events|create|update|delete> [--flags]")},
        {{"Status"}, errorLine("unknown command 'Status'")},
        {{""}, errorLine("unknown command ''")},
        {{"status-x", "--id", "1"}, errorLine("unknown command 'status-x'")},
    };
    for (const Case& c : cases) {
        ProcessResult r = run(c.words);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
}

TEST_F(CalendarTool, StatusReadsThePrivacyDecision) {
    // Nothing has written privacy/calendars in this test's new HOME yet, so this run covers the
    // missing file, which reads as not_determined. An empty file, the last case below, reads as
    // unknown instead.
    ProcessResult r = run({"status"});
    EXPECT_EQ(r.out, "{\"ok\":true,\"status\":\"not_determined\"}\n");
    EXPECT_EQ(r.status, 0);

    // One trailing newline is optional, as "denied" shows, but a second one makes the word
    // unknown. A word outside the known set, such as "granted", is also unknown and not an error.
    const std::pair<const char*, const char*> cases[] = {{"not_determined\n", "not_determined"},
                                                         {"restricted\n", "restricted"},
                                                         {"denied", "denied"},
                                                         {"full_access\n", "full_access"},
                                                         {"write_only\n", "write_only"},
                                                         {"granted\n", "unknown"},
                                                         {"denied\n\n", "unknown"},
                                                         {"", "unknown"}};
    for (auto [content, name] : cases) {
        write(data / "privacy/calendars", content);
        // The second form shows that status ignores flags it does not know.
        for (auto words : {std::vector<std::string>{"status"},
                           std::vector<std::string>{"status", "--foo", "bar"}}) {
            r = run(words);
            EXPECT_EQ(r.out, std::string("{\"ok\":true,\"status\":\"") + name + "\"}\n") << content;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        }
    }
}

// The commands get no flags, so the same refusal from each shows that access is decided before
// missing options are complained about.
TEST_F(CalendarTool, RestrictedOrDeniedEndsWithStatusThree) {
    for (const char* state : {"restricted", "denied"}) {
        decide(state);
        for (const char* command :
             {"request-access", "events", "calendars", "create", "update", "delete"}) {
            ProcessResult r = run({command});
            EXPECT_EQ(r.out, errorLine(std::string("Calendar access is ") + state +
                                       ". Allow Halvo Brenn under System Settings → Privacy & "
                                       "Security → Calendars."))
                << command;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 3);
        }
    }
}

// No decision file exists and the environment names no display, so the request ends without an
// answer. The state stays not_determined, and that counts as a refusal with status 3.
TEST_F(CalendarTool, UnansweredRequestDoesNotGrant) {
    ProcessResult r = run({"request-access"});
    EXPECT_EQ(r.out, errorLine("Calendar access was not granted (status: not_determined)."));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 3);
}

TEST_F(CalendarTool, FailedWriteGivesADiagnosticAndNoSuccessStatus) {
    // Opening /dev/full works but each write to it fails for lack of space, so the result line
    // cannot be delivered. The status must differ from 0, 1 and 3, which a caller would take for
    // success, an error object or refused access.
    ProcessResult r = run({"status"}, "UTC", ProcessOptions{.stdoutPath = "/dev/full"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 1);
    EXPECT_NE(r.status, 3);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST_F(CalendarTool, NonUtf8ArgumentStillGivesValidOutput) {
    // The byte 0xFF cannot occur in UTF-8. It comes back as U+FFFD, the bytes EF BF BD, which
    // keeps the JSON line valid.
    ProcessResult r = run({"st\xff"});
    EXPECT_EQ(r.out, errorLine("unknown command 'st\xEF\xBF\xBD'"));
    EXPECT_EQ(r.status, 1);
}

} // namespace
