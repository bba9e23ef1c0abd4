// khal, the calendar people already use on vdirs, reads what the tool writes
// and the tool reads what khal writes.
#include "e2e/tool_fixture.h"

#include <unistd.h>

namespace halvo::calendar::vdir::test {
namespace {

using namespace halvo::calendar::test;

// Puts the tool and khal on the same directory: run() starts the tool, runKhal() starts khal, and
// the config written by SetUp points khal's one calendar at the tool's local/calendar. One test
// creates with the tool and lists with khal. The other creates with khal, lists with the tool,
// then renames by the id it was given and lists with khal again. The tool has to run once before
// khal, since that lays out the directory.
class Khal : public CalendarTool {
protected:
    const char* khal = "/usr/bin/khal";

    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so neither test starts a
        // missing program.
        if (::access(khal, X_OK) != 0) GTEST_SKIP() << "khal is not installed";
        decide("full_access");
        run({"calendars"}); // first use lays out local/calendar
        write(home.path() / ".config/khal/config",
              "[calendars]\n[[halvo]]\npath = " + (root / "local/calendar").string() +
                  "\ntype = calendar\n"
                  "[locale]\ntimeformat = %H:%M\ndateformat = %Y-%m-%d\n"
                  "longdateformat = %Y-%m-%d\ndatetimeformat = %Y-%m-%d %H:%M\n"
                  "longdatetimeformat = %Y-%m-%d %H:%M\nlocal_timezone = Europe/Berlin\n"
                  "default_timezone = Europe/Berlin\n[default]\ndefault_calendar = halvo\n");
    }

    halvo::test::ProcessResult runKhal(std::vector<std::string> words) {
        words.insert(words.begin(), khal);
        auto e = env("Europe/Berlin");
        e["LANG"] = "C.UTF-8";
        return halvo::test::runProcess(words, e);
    }
};

TEST_F(Khal, ListsWhatCreateWrote) {
    auto created = run({"create", "--title", "Written by halvo", "--start", "2026-10-07T13:00:00Z",
                        "--end", "2026-10-07T14:30:00Z"});
    ASSERT_EQ(created.status, 0) << created.out;
    auto listed =
        runKhal({"list", "--format", "{start} {end} {title}", "2026-10-07", "2026-10-08"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Berlin is still on summer time on 7 October, two hours ahead of UTC, so 13:00Z shows as
    // 15:00 and 14:30Z as 16:30.
    EXPECT_NE(listed.out.find("2026-10-07 15:00 2026-10-07 16:30 Written by halvo"),
              std::string::npos)
        << listed.out << listed.err;
}

TEST_F(Khal, EventsListsWhatKhalWrote) {
    auto made = runKhal({"new", "-a", "halvo", "2026-10-08", "09:00", "10:15", "Written by khal"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto listed = run({"events", "--from", "2026-10-08", "--to", "2026-10-09"});
    auto answer = parse(listed.out);
    // Has to stop the test on failure, because the lines below index the first event.
    ASSERT_EQ(answer["count"], 1) << listed.out;
    EXPECT_EQ(answer["events"][0]["title"], "Written by khal");
    EXPECT_EQ(answer["events"][0]["start"], "2026-10-08T09:00:00+02:00");
    EXPECT_EQ(answer["events"][0]["end"], "2026-10-08T10:15:00+02:00");

    // A change made here shows in khal too.
    std::string id = answer["events"][0]["id"];
    ASSERT_EQ(run({"update", "--id", id, "--title", "Renamed by halvo"}).status, 0);
    auto again = runKhal({"list", "--format", "{start} {title}", "2026-10-08", "2026-10-09"});
    EXPECT_NE(again.out.find("2026-10-08 09:00 Renamed by halvo"), std::string::npos)
        << again.out << again.err;
}

} // namespace
} // namespace halvo::calendar::vdir::test
