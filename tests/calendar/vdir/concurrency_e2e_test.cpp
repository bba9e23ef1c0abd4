// Several copies of the tool at once, and what other programs leave in the tree.
#include "e2e/tool_fixture.h"
#include "items.h"

#include <sys/stat.h>
#include <thread>

namespace halvo::calendar::vdir::test {
namespace {

using namespace halvo::calendar::test;

// Enough rounds that a lost update shows: before the lock, about one in three lost.
constexpr int kRounds = 150;

// Runs both commands at once and gives their answers.
std::pair<nlohmann::json, nlohmann::json> together(std::function<halvo::test::ProcessResult()> a,
                                                   std::function<halvo::test::ProcessResult()> b) {
    // The second command runs on the calling thread, so the two processes overlap. `ra` belongs to
    // the other thread until `join` returns and may only be read after it. Output that is not JSON
    // throws in `parse` and fails the test.
    halvo::test::ProcessResult ra, rb;
    std::thread first([&] { ra = a(); });
    rb = b();
    first.join();
    return {nlohmann::json::parse(ra.out), nlohmann::json::parse(rb.out)};
}

// Each round works on an item of its own in one writable calendar, so nothing from an earlier
// round can decide a later one.
class Racing : public CalendarTool {
protected:
    fs::path cal;
    void SetUp() override {
        decide("full_access");
        cal = calendar("local/calendar", "Calendar");
        write(root / "default", "local/calendar\n");
    }
    // Round 7 writes `r7.ics` with UID `r7` and the title "old". The tests build the same "r" plus
    // round for `--id`, so the two spellings must stay alike.
    fs::path item(int round) {
        std::string uid = "r" + std::to_string(round);
        fs::path file = cal / (uid + ".ics");
        write(file, ics("BEGIN:VEVENT\r\nUID:" + uid +
                        "\r\nSUMMARY:old\r\n"
                        "DTSTART:20261007T100000Z\r\nDTEND:20261007T110000Z\r\nEND:VEVENT\r\n"));
        return file;
    }
};

// Outcomes must be those of the two commands one after the other, in some order.
TEST_F(Racing, UpdateAgainstDeleteNeverReportsALostChange) {
    for (int round = 0; round < kRounds; ++round) {
        fs::path file = item(round);
        std::string id = "r" + std::to_string(round);
        auto [updated, deleted] = together(
            [&] {
                return run({"update", "--id", id, "--title", "new"});
            },
            [&] {
                return run({"delete", "--id", id});
            });
        bool present = fs::exists(file);
        // Two successes fit one order only: had the delete come first, the update would have found
        // no event and been refused.
        if (updated["ok"] == true && deleted["ok"] == true) {
            EXPECT_FALSE(present) << round; // the update came first
        } else if (updated["ok"] == true) {
            // With the update alone successful the file must still be there. The check is an
            // ASSERT because the next line reads that file.
            ASSERT_TRUE(present) << round << deleted;
            EXPECT_NE(read(file).find("SUMMARY:new\r\n"), std::string::npos) << round;
        } else {
            // A refused update is right only if the delete won. Both commands failing matches no
            // order of the two and fails here.
            EXPECT_EQ(deleted["ok"], true) << round << updated;
            EXPECT_FALSE(present) << round;
        }
        // The delete has often taken the file already; `fs::remove` then returns false and does
        // not throw.
        fs::remove(file);
    }
}

// The two commands change different properties, so if one writes back a stale copy of the item,
// the other's property goes missing although its command answered ok.
TEST_F(Racing, TwoUpdatesOfOneEventBothSurvive) {
    for (int round = 0; round < kRounds; ++round) {
        fs::path file = item(round);
        std::string id = "r" + std::to_string(round);
        auto [a, b] = together(
            [&] {
                return run({"update", "--id", id, "--title", "new"});
            },
            [&] {
                return run({"update", "--id", id, "--location", "there"});
            });
        std::string text = read(file);
        // The equality works both ways: an ok without its text is a lost change, and text without
        // an ok is a change reported as failed.
        EXPECT_EQ(a["ok"] == true, text.find("SUMMARY:new\r\n") != std::string::npos) << round;
        EXPECT_EQ(b["ok"] == true, text.find("LOCATION:there\r\n") != std::string::npos) << round;
        fs::remove(file);
    }
}

TEST_F(CalendarTool, TextThatIsNotUtf8IsStoredAsShown) {
    decide("full_access");
    // E9 followed by a space and a lone FF are not valid UTF-8, so each becomes U+FFFD, the bytes
    // EF BF BD. C3 A9 in the notes is a valid character and must pass unchanged.
    auto created = run({"create", "--title", "caf\xE9 \xFF", "--start", "2026-10-07T10:00",
                        "--notes", "ok \xC3\xA9"});
    ASSERT_EQ(created.status, 0) << created.out;
    auto answer = parse(created.out);
    EXPECT_EQ(answer["event"]["title"], "caf\xEF\xBF\xBD \xEF\xBF\xBD");
    std::string text =
        read(root / "local/calendar" / (std::string(answer["event"]["id"]) + ".ics"));
    EXPECT_NE(text.find("SUMMARY:caf\xEF\xBF\xBD \xEF\xBF\xBD\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DESCRIPTION:ok \xC3\xA9\r\n"), std::string::npos) << text;
}

// In the shell line `$0` is the tool and `$@` its arguments. The ignored XFSZ signal stays ignored
// across `exec`, so a write beyond the limit returns an error the tool can report, where otherwise
// the signal would kill it.
TEST_F(CalendarTool, AFirstUseThatCannotWriteLeavesNothingBehind) {
    decide("full_access");
    // No file may grow beyond zero bytes: the layout's files cannot be written.
    auto full = halvo::test::runProcess(
        {"/bin/sh", "-c", "ulimit -f 0; trap '' XFSZ; exec \"$0\" \"$@\"", CALENDAR_BIN, "create",
         "--title", "t", "--start", "2026-10-07T10:00"},
        env("UTC"));
    EXPECT_EQ(full.status, 1) << full.out << full.err;
    EXPECT_FALSE(fs::exists(root));
    auto later = run({"create", "--title", "t", "--start", "2026-10-07T10:00"});
    EXPECT_EQ(later.status, 0) << later.out;
    EXPECT_EQ(read(root / "default"), "local/calendar\n");
}

TEST_F(CalendarTool, AFifoInPlaceOfAFileIsNeverWaitedOn) {
    fs::create_directories(data / "privacy");
    // Opening a FIFO to read normally blocks until a writer opens it, and none ever does here, so
    // a plain open would hang the run.
    ASSERT_EQ(::mkfifo((data / "privacy/calendars").c_str(), 0600), 0);
    EXPECT_EQ(run({"status"}).out, "{\"ok\":true,\"status\":\"unknown\"}\n");
}

TEST_F(CalendarTool, TheFarYearsOfTheDateFormsEndToEnd) {
    decide("full_access");
    // Running in UTC keeps a zone offset from moving these times over the edge of the year range.
    auto last = run({"create", "--title", "last", "--start", "9999-12-31T10:00:00Z"}, "UTC");
    ASSERT_EQ(last.status, 0) << last.out;
    EXPECT_EQ(parse(last.out)["event"]["start"], "9999-12-31T10:00:00Z");
    auto first = run({"create", "--title", "first", "--start", "0001-01-01T10:00:00Z"}, "UTC");
    EXPECT_EQ(parse(first.out)["event"]["start"], "0001-01-01T10:00:00Z");
    auto listed =
        parse(run({"events", "--from", "0001-01-01", "--to", "9999-12-31T23:00:00Z"}, "UTC").out);
    EXPECT_EQ(listed["count"], 2);
    // The start is still in the year 9999, but an event without `--end` lasts an hour, so it would
    // end at 00:30 on the first day of the year 10000.
    EXPECT_EQ(run({"create", "--title", "t", "--start", "9999-12-31T23:30:00Z"}, "UTC").out,
              errorLine("Dates before the year 1 or after the year 9999 cannot be stored."));
    EXPECT_EQ(run({"create", "--title", "t", "--start", "0000-06-01T10:00:00Z"}, "UTC").out,
              errorLine("Dates before the year 1 or after the year 9999 cannot be stored."));
}

} // namespace
} // namespace halvo::calendar::vdir::test
