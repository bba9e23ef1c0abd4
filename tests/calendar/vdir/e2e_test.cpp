// The tool's commands on real vdir trees.
#include "e2e/tool_fixture.h"
#include "items.h"

#include <thread>

namespace halvo::calendar::vdir::test {
namespace {

using namespace halvo::calendar::test;

// One expected record serves both answers, so `events` must give back exactly what `create`
// reported, down to key order and the escaped slash.
TEST_F(CalendarTool, FirstUseCreatesTheDefaultStoreAndListsWhatCreateWrote) {
    decide("full_access");
    auto created =
        run({"create", "--title", "Dentist", "--start", "2026-10-07T15:00", "--alarm", "10"});
    ASSERT_EQ(created.status, 0) << created.out;
    // The tool picks the id, so it is taken from the answer and then used to build the expected
    // text and the file name.
    std::string id = parse(created.out)["event"]["id"];
    // No `--end` is given, so 15:00 becomes 15:00 to 16:00. The start has no zone and is read as
    // local time, which is +02:00 on that day.
    std::string record = "{\"allDay\":false,\"calendar\":\"Calendar\",\"calendarId\":\"local\\/"
                         "calendar\",\"end\":\"2026-10-07T16:00:00+02:00\",\"id\":\"" +
                         id + "\",\"start\":\"2026-10-07T15:00:00+02:00\",\"title\":\"Dentist\"}";
    EXPECT_EQ(created.out, "{\"event\":" + record + ",\"ok\":true}\n");
    EXPECT_EQ(created.err, "");
    EXPECT_TRUE(fs::exists(root / "local/calendar" / (id + ".ics")));
    EXPECT_EQ(read(root / "default"), "local/calendar\n");

    auto listed = run({"events", "--from", "2026-10-07", "--to", "2026-10-08"});
    EXPECT_EQ(listed.out, "{\"count\":1,\"events\":[" + record + "],\"ok\":true}\n");
    EXPECT_EQ(listed.status, 0);
}

// `work/team` is laid first but listed second, so the order does not follow creation. The source
// is the first part of the id, the colour comes back in upper case without its newline, and a
// calendar with no colour file gives an empty string. An empty `read-only` file is enough to
// forbid changes, as its presence is what counts.
TEST_F(CalendarTool, CalendarsListTheTree) {
    decide("full_access");
    calendar("work/team", "Team");
    write(root / "work/team/color", "#3399db\n");
    calendar("holidays/public", "Holidays");
    write(root / "holidays/public/read-only", "");
    auto r = run({"calendars"});
    EXPECT_EQ(r.out, "{\"calendars\":["
                     "{\"allowsModifications\":false,\"color\":\"\",\"id\":\"holidays\\/public\","
                     "\"source\":\"holidays\",\"title\":\"Holidays\"},"
                     "{\"allowsModifications\":true,\"color\":\"#3399DB\",\"id\":\"work\\/team\","
                     "\"source\":\"work\",\"title\":\"Team\"}],\"ok\":true}\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(CalendarTool, UpdateAndDeleteChangeTheItem) {
    decide("full_access");
    // The file name differs from the UID on purpose: `--id meeting-1` has to be found by what the
    // item holds, not by a path built from the id.
    fs::path file = calendar("work/team", "Team") / "meeting.ics";
    write(file, ics("BEGIN:VEVENT\r\nUID:meeting-1\r\nSUMMARY:Planning\r\nLOCATION:Room 4\r\n"
                    "DTSTART:20261007T080000Z\r\nDTEND:20261007T090000Z\r\nEND:VEVENT\r\n"));
    // Only the start is given, and the event keeps its length: 08:00Z to 09:00Z is one hour, so a
    // start of 14:00 gives an end of 15:00. The title and the location change in the same command.
    auto updated = run({"update", "--id", "meeting-1", "--title", "Planning (moved)", "--start",
                        "2026-10-07T14:00", "--location", ""});
    const std::string record = "{\"allDay\":false,\"calendar\":\"Team\",\"calendarId\":\"work\\/"
                               "team\",\"end\":\"2026-10-07T15:00:00+02:00\",\"id\":\"meeting-1\","
                               "\"start\":\"2026-10-07T14:00:00+02:00\",\"title\":\"Planning "
                               "(moved)\"}";
    EXPECT_EQ(updated.out, "{\"event\":" + record + ",\"ok\":true}\n");
    EXPECT_EQ(updated.status, 0);
    auto listed = run({"events", "--from", "2026-10-07", "--to", "2026-10-08"});
    EXPECT_EQ(listed.out, "{\"count\":1,\"events\":[" + record + "],\"ok\":true}\n");

    // The answer carries the record as it stood before the removal, so it must equal the one the
    // update gave.
    auto deleted = run({"delete", "--id", "meeting-1"});
    EXPECT_EQ(deleted.out, "{\"deleted\":" + record + ",\"ok\":true}\n");
    EXPECT_EQ(deleted.status, 0);
    EXPECT_FALSE(fs::exists(file));
    // A second delete of the same id is an error and not a silent success.
    EXPECT_EQ(run({"delete", "--id", "meeting-1"}).out, errorLine("no event with id 'meeting-1'"));
}

TEST_F(CalendarTool, StoreRefusalsAreReportedAndChangeNothing) {
    decide("full_access");
    fs::path holidays = calendar("holidays/public", "Holidays");
    write(holidays / "read-only", "");
    // The text is kept so that the file can be compared byte for byte after the refused commands.
    const std::string fixed = ics("BEGIN:VEVENT\r\nUID:fixed\r\nSUMMARY:Holiday\r\n"
                                  "DTSTART;VALUE=DATE:20261003\r\nEND:VEVENT\r\n");
    write(holidays / "fixed.ics", fixed);
    calendar("local/calendar", "Calendar");
    write(root / "default", "local/calendar\n");

    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // The first three cases are refused creates: an end that cannot be read counts as no end, an
    // end of 09:00 lies before a start of 10:00, and the named calendar is read-only. The last two
    // reach an existing item in that calendar, where the message no longer names it.
    const Case cases[] = {
        {{"create", "--title", "x", "--start", "2026-10-07", "--all-day", "--end", "soon"},
         "No end date has been set."},
        {{"create", "--title", "x", "--start", "2026-10-07T10:00", "--end", "2026-10-07T09:00"},
         "The start date must be before the end date."},
        {{"create", "--title", "x", "--start", "2026-10-07", "--calendar", "holidays"},
         "calendar 'Holidays' is read-only"},
        {{"update", "--id", "fixed", "--title", "Work day"}, "The calendar is read-only."},
        {{"delete", "--id", "fixed"}, "The calendar is read-only."},
    };
    for (const Case& c : cases) {
        auto r = run(c.words);
        EXPECT_EQ(r.out, errorLine(c.message)) << c.words[0];
        EXPECT_EQ(r.status, 1);
    }
    // An error answer alone would not show that nothing was written, so both calendars are
    // checked: the read-only item is unchanged and the default calendar got no new item.
    EXPECT_EQ(read(holidays / "fixed.ics"), fixed);
    EXPECT_TRUE(itemsIn(root / "local/calendar").empty());
}

// The rule gives the Mondays 5, 12, 19 and 26 October. The 12th is excluded and the 19th is
// replaced by the override at 11:30, which leaves three events. Summer time ends on 25 October, so
// the last one is still at 09:00 but with the offset +01:00.
TEST_F(CalendarTool, WeeklySeriesWithExclusionAndOverride) {
    decide("full_access");
    write(calendar("local/calendar", "Calendar") / "weekly.ics",
          ics("BEGIN:VEVENT\r\nUID:weekly\r\nSUMMARY:Standup\r\n"
              "DTSTART;TZID=Europe/Berlin:20261005T090000\r\n"
              "DTEND;TZID=Europe/Berlin:20261005T091500\r\n"
              "RRULE:FREQ=WEEKLY;BYDAY=MO\r\nEXDATE;TZID=Europe/Berlin:20261012T090000\r\n"
              "END:VEVENT\r\n"
              "BEGIN:VEVENT\r\nUID:weekly\r\nSUMMARY:Standup (late)\r\n"
              "RECURRENCE-ID;TZID=Europe/Berlin:20261019T090000\r\n"
              "DTSTART;TZID=Europe/Berlin:20261019T113000\r\n"
              "DTEND;TZID=Europe/Berlin:20261019T114500\r\nEND:VEVENT\r\n"));
    auto r = run({"events", "--from", "2026-10-05", "--to", "2026-10-27"});
    // Id and `recurring` are fixed in the helper because the override must carry them just as the
    // plain occurrences do.
    auto entry = [](const std::string& start, const std::string& end, const std::string& title) {
        return "{\"allDay\":false,\"calendar\":\"Calendar\",\"calendarId\":\"local\\/calendar\","
               "\"end\":\"" +
               end + "\",\"id\":\"weekly\",\"recurring\":true,\"start\":\"" + start +
               "\",\"title\":\"" + title + "\"}";
    };
    EXPECT_EQ(
        r.out,
        "{\"count\":3,\"events\":[" +
            entry("2026-10-05T09:00:00+02:00", "2026-10-05T09:15:00+02:00", "Standup") + "," +
            entry("2026-10-19T11:30:00+02:00", "2026-10-19T11:45:00+02:00", "Standup (late)") +
            "," + entry("2026-10-26T09:00:00+01:00", "2026-10-26T09:15:00+01:00", "Standup") +
            "],\"ok\":true}\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(CalendarTool, AllDayRecordSpansLocalDays) {
    decide("full_access");
    // DTEND of an all-day event is exclusive: 12 October means the 11th is the last day, which the
    // answer shows as 23:59:59 on the 11th.
    write(calendar("local/calendar", "Calendar") / "trip.ics",
          ics("BEGIN:VEVENT\r\nUID:trip\r\nSUMMARY:Trip\r\nDTSTART;VALUE=DATE:20261009\r\n"
              "DTEND;VALUE=DATE:20261012\r\nEND:VEVENT\r\n"));
    // The range starts a day after the trip does, so the event is found by overlap and reported
    // with its full span, not cut to the range.
    auto r = run({"events", "--from", "2026-10-10", "--to", "2026-10-11"});
    EXPECT_EQ(r.out, "{\"count\":1,\"events\":[{\"allDay\":true,\"calendar\":\"Calendar\","
                     "\"calendarId\":\"local\\/calendar\",\"end\":\"2026-10-11T23:59:59+02:00\","
                     "\"id\":\"trip\",\"start\":\"2026-10-09T00:00:00+02:00\",\"title\":"
                     "\"Trip\"}],\"ok\":true}\n");
}

TEST_F(CalendarTool, ZonedEventIsTheSameInstantInEveryLocalZone) {
    decide("full_access");
    // The TZID is not an IANA name, so its meaning has to come from the VTIMEZONE in the same
    // file, a constant +09:00.
    write(calendar("local/calendar", "Calendar") / "call.ics",
          ics("BEGIN:VTIMEZONE\r\nTZID:Tokyo Standard Time\r\nBEGIN:STANDARD\r\n"
              "DTSTART:16010101T000000\r\nTZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\n"
              "END:STANDARD\r\nEND:VTIMEZONE\r\n"
              "BEGIN:VEVENT\r\nUID:call\r\nSUMMARY:Call\r\n"
              "DTSTART;TZID=Tokyo Standard Time:20261008T090000\r\n"
              "DTEND;TZID=Tokyo Standard Time:20261008T100000\r\nEND:VEVENT\r\n"));
    // 09:00 at +09:00 is 00:00Z on 8 October, which is 02:00 that day in Berlin and 20:00 the
    // evening before in New York.
    const std::pair<const char*, const char*> zones[] = {
        {"Europe/Berlin", "\"end\":\"2026-10-08T03:00:00+02:00\",\"id\":\"call\","
                          "\"start\":\"2026-10-08T02:00:00+02:00\""},
        {"America/New_York", "\"end\":\"2026-10-07T21:00:00-04:00\",\"id\":\"call\","
                             "\"start\":\"2026-10-07T20:00:00-04:00\""},
    };
    for (auto [zone, times] : zones) {
        // The range is given in UTC so that it covers the same instants whichever local zone the
        // tool runs in.
        auto r =
            run({"events", "--from", "2026-10-07T00:00:00Z", "--to", "2026-10-09T00:00:00Z"}, zone);
        EXPECT_NE(r.out.find(times), std::string::npos) << zone << ": " << r.out;
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(CalendarTool, AttendeesWithAndWithoutNames) {
    decide("full_access");
    // The three attendees cover a filled CN, a missing CN and an empty CN. Missing and empty
    // differ: the first falls back to the address with its `mailto:`, the second gives an empty
    // string.
    write(calendar("local/calendar", "Calendar") / "review.ics",
          ics("BEGIN:VEVENT\r\nUID:review\r\nSUMMARY:Review\r\nDTSTART:20261007T100000Z\r\n"
              "DTEND:20261007T110000Z\r\nURL:https://example.org/r/1\r\n"
              "ATTENDEE;CN=Ana Lima;ROLE=CHAIR:mailto:ana@example.org\r\n"
              "ATTENDEE:mailto:bo@example.org\r\nATTENDEE;CN=:mailto:cy@example.org\r\n"
              "END:VEVENT\r\n"));
    auto r = run({"events", "--from", "2026-10-07", "--to", "2026-10-08"});
    EXPECT_NE(r.out.find("\"attendees\":[\"Ana Lima\",\"mailto:bo@example.org\",\"\"]"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"url\":\"https:\\/\\/example.org\\/r\\/1\""), std::string::npos);
}

TEST_F(CalendarTool, UnknownPropertiesSurviveAnUpdate) {
    decide("full_access");
    fs::path file = calendar("local/calendar", "Calendar") / "kept.ics";
    // Each line is hard to carry in its own way: a quoted parameter holding a colon, an escaped
    // comma, a property name outside the standard, a list and an empty value. All are shorter than
    // 75 bytes, the length beyond which iCalendar lines should be folded, so a whole-line search
    // can find them.
    const std::string unknown[] = {
        "X-OTHER-APP-FLAG;X-MODE=\"a:b\":on\\, really",
        "SOMETHING-NEW;FOO=bar:value libical does not know",
        "CATEGORIES:work,people",
        "X-EMPTY:",
    };
    std::string body = "BEGIN:VEVENT\r\nUID:kept\r\nSUMMARY:Old\r\nDTSTART:20261007T100000Z\r\n"
                       "DTEND:20261007T110000Z\r\n";
    for (const std::string& line : unknown)
        body += line + "\r\n";
    write(file, ics(body + "END:VEVENT\r\n"));
    auto r = run({"update", "--id", "kept", "--title", "New", "--notes", "agenda"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string after = read(file);
    // The search includes the line ending, so a line that came back with something added at its
    // end would fail too.
    for (const std::string& line : unknown)
        EXPECT_NE(after.find(line + "\r\n"), std::string::npos) << line << "\n" << after;
    EXPECT_NE(after.find("SUMMARY:New\r\n"), std::string::npos);
    EXPECT_NE(after.find("DESCRIPTION:agenda\r\n"), std::string::npos);
}

TEST_F(CalendarTool, ParallelCreatesAllLand) {
    decide("full_access");
    run({"calendars"}); // lays out the store once; the creates then race on items only
    std::vector<std::thread> threads;
    // Starting at -1 makes a thread that never stored its result count as a failure. Each thread
    // writes only its own element, so the vector needs no lock.
    std::vector<int> statuses(20, -1);
    for (int i = 0; i < 20; ++i) {
        // `i` is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, i] {
            statuses[i] = run({"create", "--title", "event " + std::to_string(i), "--start",
                               "2026-10-07T10:00"})
                              .status;
        });
    }
    for (auto& t : threads)
        t.join();
    for (int s : statuses)
        EXPECT_EQ(s, 0);
    // The file count shows that no two creates chose the same name and overwrote each other; the
    // listing below shows that all 20 can be read back.
    EXPECT_EQ(itemsIn(root / "local/calendar").size(), 20u);
    auto listed = parse(run({"events", "--from", "2026-10-07", "--to", "2026-10-08"}).out);
    EXPECT_EQ(listed["count"], 20);
}

// No command runs beforehand, so all eight creates may find the store missing and try to lay it
// out at once.
TEST_F(CalendarTool, FirstUseRacesLeaveOneLayout) {
    decide("full_access");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { run({"create", "--title", "t", "--start", "2026-10-07"}); });
    for (auto& t : threads)
        t.join();
    // An item written into a layout that another process then replaced would be missing from this
    // count.
    EXPECT_EQ(itemsIn(root / "local/calendar").size(), 8u);
    // Anything a losing process left beside the store would be an extra entry here. The names are
    // sorted because `directory_iterator` promises no order.
    std::vector<fs::path> entries;
    for (auto& e : fs::directory_iterator(data))
        entries.push_back(e.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<fs::path>{"calendars", "privacy"}));
}

TEST_F(CalendarTool, ParallelUpdatesNeverTearTheItem) {
    decide("full_access");
    fs::path file = calendar("local/calendar", "Calendar") / "busy.ics";
    write(file, ics("BEGIN:VEVENT\r\nUID:busy\r\nSUMMARY:start\r\nX-KEEP:me\r\n"
                    "DTSTART:20261007T100000Z\r\nDTEND:20261007T110000Z\r\nEND:VEVENT\r\n"));
    std::vector<std::thread> threads;
    std::vector<std::string> outs(16);
    // Odd numbers update and even ones list, eight of each. Every update has its own letter, from
    // 'b' for 1 to 'p' for 15, and its 2000 bytes of notes make the item much larger than it was
    // at first.
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            outs[i] = i % 2 ? run({"update", "--id", "busy", "--notes", std::string(2000, 'a' + i),
                                   "--title", "title " + std::to_string(i)})
                                  .out
                            : run({"events", "--from", "2026-10-07", "--to", "2026-10-08"}).out;
        });
    }
    for (auto& t : threads)
        t.join();
    // Every update must succeed, so a busy item may delay a command but not make it fail. Every
    // listing must count exactly one event, which rules out a moment when the file is absent or
    // half written.
    for (int i = 0; i < 16; ++i) {
        auto answer = parse(outs[i]);
        EXPECT_EQ(answer["ok"], true) << outs[i];
        if (i % 2 == 0) {
            EXPECT_EQ(answer["count"], 1) << outs[i];
        }
    }
    // The property no update touches must survive all eight rewrites, and the last line must be
    // whole, so the file is neither cut short nor followed by the rest of another version.
    std::string text = read(file);
    EXPECT_NE(text.find("X-KEEP:me\r\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("END:VCALENDAR\r\n"));
    auto title = parse(run({"events", "--from", "2026-10-07", "--to", "2026-10-08"}).out);
    // Which update lands last is not fixed, so only the common start of the titles is checked. The
    // first title was "start", so a match also proves that an update was stored.
    EXPECT_TRUE(std::string(title["events"][0]["title"]).starts_with("title "));
    EXPECT_EQ(itemsIn(file.parent_path()).size(), 1u);
    // Hidden names are looked for separately, as a temporary file left by a finished update would
    // start with a dot.
    for (auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST_F(CalendarTool, LeftoverTemporaryFilesAreIgnored) {
    decide("full_access");
    fs::path cal = calendar("local/calendar", "Calendar");
    // The first file breaks off before END:VEVENT, while the second holds a complete event. Only
    // its name can keep the second one out, so skipping items that fail to parse would not be
    // enough.
    write(cal / ".gone.ics.tmp-Ab12Cd",
          ics("BEGIN:VEVENT\r\nUID:gone\r\nSUMMARY:half\r\nDTSTART:20261007T100000Z\r\n"));
    write(cal / ".whole.ics.tmp-Ef34Gh",
          ics("BEGIN:VEVENT\r\nUID:whole\r\nSUMMARY:whole\r\nDTSTART:20261007T100000Z\r\n"
              "END:VEVENT\r\n"));
    EXPECT_EQ(run({"events", "--from", "2026-10-07", "--to", "2026-10-08"}).out,
              "{\"count\":0,\"events\":[],\"ok\":true}\n");
    // Lookup by id has to ignore such files as well, or a delete could act on an item that
    // `events` never shows.
    EXPECT_EQ(run({"delete", "--id", "whole"}).out, errorLine("no event with id 'whole'"));
}

} // namespace
} // namespace halvo::calendar::vdir::test
