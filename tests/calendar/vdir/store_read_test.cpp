// Reading the vdir tree: calendars, the default, items, recurrence and zones.
#include "fixtures/fixtures.h"
#include "vdir_fixture.h"

namespace halvo::calendar::vdir::test {
namespace {

// Nothing is put under the root before open(), so the calendar, its title and the default file all
// come from opening a store on an unused path.
TEST_F(VdirTest, FirstUseLaysOutOneWritableDefaultCalendar) {
    auto store = open();
    auto calendars = store->calendars();
    ASSERT_EQ(calendars.size(), 1u);
    EXPECT_EQ(calendars[0]->calendarIdentifier(), "local/calendar");
    EXPECT_EQ(calendars[0]->title(), "Calendar");
    EXPECT_EQ(calendars[0]->sourceTitle(), "local");
    EXPECT_TRUE(calendars[0]->allowsContentModifications());
    // This compares pointers, so the default must be the very object that calendars() lists, not
    // an equal copy.
    EXPECT_EQ(store->defaultCalendarForNewEvents(), calendars[0]);
    // The file holds the identifier, which is the collection's path below the root, followed by a
    // newline. MalformedItemsAreNeverRewritten writes it without the newline and still gets a
    // default calendar.
    EXPECT_EQ(readText(root / "default"), "local/calendar\n");
    // Nothing half-built is left beside the root.
    for (auto& entry : fs::directory_iterator(root.parent_path()))
        EXPECT_EQ(entry.path(), root);
}

// The root exists here but is empty. That is enough to suppress the first-use layout: no calendar
// appears, the default is null and no file is written, so callers must cope with a store that has
// no calendars.
TEST_F(VdirTest, AnExistingRootIsNeverChangedByOpening) {
    fs::create_directories(root);
    auto store = open();
    EXPECT_TRUE(store->calendars().empty());
    EXPECT_EQ(store->defaultCalendarForNewEvents(), nullptr);
    EXPECT_TRUE(fs::is_empty(root));
}

// The collections are created in a different order from the one expected, so the listing cannot
// simply follow creation. The names compare by byte, which puts "Work" (W is 0x57) before "home"
// (h is 0x68).
TEST_F(VdirTest, CalendarsComeFromCollectionsInNameOrder) {
    // The trailing newline is not part of the title, while the two UTF-8 bytes of the accented
    // letter must come through unchanged.
    writeText(collection("work") / "team" / "displayname", "Team \xc3\xa9\n");
    writeText(root / "work" / "team" / "color", "#ff7F00\n");
    collection("Work/zz");
    // The marker file is empty: its presence alone makes the calendar read-only.
    writeText(collection("home/b-cal") / "read-only", "");
    // A colour that cannot be parsed costs the calendar its colour, not its place in the list.
    writeText(root / "home" / "b-cal" / "color", "red");
    writeText(collection("home/a-cal") / "color", "#3399DB80");
    // Names starting with a dot are skipped at both levels: here the outer directory is hidden, on
    // the next line the inner one. The plain file notes.txt is passed over too.
    collection(".hidden/cal");
    collection("home/.cache");
    writeText(root / "home" / "notes.txt", "not a collection");
    writeText(root / "default", "work/team\n");

    auto store = open();
    auto calendars = store->calendars();
    std::vector<std::string> ids;
    for (auto& c : calendars)
        ids.push_back(c->calendarIdentifier());
    EXPECT_EQ(ids, (std::vector<std::string>{"Work/zz", "home/a-cal", "home/b-cal", "work/team"}));
    // Without a displayname file the title falls back to the last part of the identifier.
    EXPECT_EQ(calendars[0]->title(), "zz");
    EXPECT_EQ(calendars[3]->title(), "Team \xc3\xa9");
    EXPECT_EQ(calendars[3]->sourceTitle(), "work");
    // Six digits give three channels and an alpha of 1.0; 7F is 127, hence 127 / 255. The newline
    // in the color file was dropped before parsing.
    EXPECT_EQ(calendars[3]->colorComponents(), (std::vector<double>{1.0, 127 / 255.0, 0.0, 1.0}));
    // With eight digits the last pair is the alpha, so 80 gives 128 / 255.
    EXPECT_EQ(calendars[1]->colorComponents(),
              (std::vector<double>{0x33 / 255.0, 0x99 / 255.0, 0xDB / 255.0, 0x80 / 255.0}));
    EXPECT_EQ(calendars[2]->colorComponents(), std::nullopt);
    EXPECT_FALSE(calendars[2]->allowsContentModifications());
    EXPECT_TRUE(calendars[1]->allowsContentModifications());
    EXPECT_EQ(store->defaultCalendarForNewEvents(), calendars[3]);
}

// Valid forms are a '#' followed by exactly six or eight hex digits in either case. Seven digits,
// a missing '#', a non-hex letter and a trailing space all fail, so whitespace has to be trimmed
// before parseColor is called.
TEST_F(VdirTest, ColourForms) {
    const std::pair<const char*, bool> cases[] = {
        {"#000000", true},  {"#abcdefAB", true}, {"#12345", false}, {"123456", false},
        {"#12345g", false}, {"#1234567", false}, {"", false},       {"#FFFFFF ", false},
    };
    for (auto [text, valid] : cases)
        EXPECT_EQ(parseColor(text).has_value(), valid) << text;
}

// The store does not fall back to the one calendar that exists; a default that names nothing
// yields null.
TEST_F(VdirTest, ADefaultNamingNoCalendarGivesNone) {
    collection("local/calendar");
    writeText(root / "default", "local/other\n");
    EXPECT_EQ(open()->defaultCalendarForNewEvents(), nullptr);
}

TEST_F(VdirTest, EventTimesInEveryForm) {
    fs::path cal = collection("local/calendar");
    // This zone name exists in no zone database, so its offset can come only from the VTIMEZONE
    // inside the item: 10:00 at +05:30 is 04:30Z.
    const std::string kolkata = "BEGIN:VTIMEZONE\r\nTZID:My Zone\r\nBEGIN:STANDARD\r\n"
                                "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0530\r\n"
                                "TZOFFSETTO:+0530\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    writeText(cal / "utc.ics", ics("BEGIN:VEVENT\r\nUID:utc\r\nSUMMARY:utc\r\n"
                                   "DTSTART:20261007T130000Z\r\nDTEND:20261007T140000Z\r\n"
                                   "END:VEVENT\r\n"));
    writeText(cal / "own-zone.ics",
              ics(kolkata + "BEGIN:VEVENT\r\nUID:own\r\nSUMMARY:own zone\r\n"
                            "DTSTART;TZID=My Zone:20261007T100000\r\n"
                            "DTEND;TZID=My Zone:20261007T103000\r\nEND:VEVENT\r\n"));
    // Here the item names a zone without carrying a VTIMEZONE for it, and the end comes from a
    // DURATION. 09:00 in New York in October is 13:00Z, and two hours later is 15:00Z.
    writeText(cal / "builtin.ics", ics("BEGIN:VEVENT\r\nUID:builtin\r\nSUMMARY:new york\r\n"
                                       "DTSTART;TZID=America/New_York:20261007T090000\r\n"
                                       "DURATION:PT2H\r\nEND:VEVENT\r\n"));
    // No zone and no end: the time is read in the process's zone, two hours ahead of UTC here, so
    // 18:00 becomes 16:00Z. The event has zero length.
    writeText(cal / "floating.ics", ics("BEGIN:VEVENT\r\nUID:floating\r\nSUMMARY:floating\r\n"
                                        "DTSTART:20261007T180000\r\nEND:VEVENT\r\n"));
    // DTEND is exclusive for dates, so this covers 8 and 9 October. The store shows the end as the
    // last second of the last day, 21:59:59Z on the 9th.
    writeText(cal / "days.ics",
              ics("BEGIN:VEVENT\r\nUID:days\r\nSUMMARY:two days\r\n"
                  "DTSTART;VALUE=DATE:20261008\r\nDTEND;VALUE=DATE:20261010\r\nEND:VEVENT\r\n"));
    // A date without an end lasts one day.
    writeText(cal / "day.ics", ics("BEGIN:VEVENT\r\nUID:day\r\nSUMMARY:one day\r\n"
                                   "DTSTART;VALUE=DATE:20261012\r\nEND:VEVENT\r\n"));

    auto store = open();
    // Entries are ordered by start. Where two start at 13:00Z, the one that ends first comes
    // first.
    EXPECT_EQ(listed(*store, "2026-10-01T00:00:00Z", "2026-11-01T00:00:00Z"),
              (std::vector<std::string>{
                  "2026-10-07T04:30:00Z 2026-10-07T05:00:00Z own zone",
                  "2026-10-07T13:00:00Z 2026-10-07T14:00:00Z utc",
                  "2026-10-07T13:00:00Z 2026-10-07T15:00:00Z new york",
                  "2026-10-07T16:00:00Z 2026-10-07T16:00:00Z floating",
                  "2026-10-07T22:00:00Z 2026-10-09T21:59:59Z two days all-day",
                  "2026-10-11T22:00:00Z 2026-10-12T21:59:59Z one day all-day",
              }));

    // Floating times and dates follow the process's zone; zoned times do not.
    setZone("America/Los_Angeles");
    // The store is opened anew after the zone change. The order stays as above, so the indexes
    // still match. At seven hours behind UTC, 18:00 on the 7th is 01:00Z on the 8th, and local
    // midnight is 07:00Z.
    auto moved = listed(*open(), "2026-10-01T00:00:00Z", "2026-11-01T00:00:00Z");
    EXPECT_EQ(moved[2], "2026-10-07T13:00:00Z 2026-10-07T15:00:00Z new york");
    EXPECT_EQ(moved[3], "2026-10-08T01:00:00Z 2026-10-08T01:00:00Z floating");
    EXPECT_EQ(moved[4], "2026-10-08T07:00:00Z 2026-10-10T06:59:59Z two days all-day");
}

// The range runs from 10:00 to 12:00 and is half-open. An event that merely touches the start with
// its end (b) is out, a zero-length event exactly at the start (c) is in, and one exactly at the
// end (d) is out. Zero-length events need their own rule, because a plain overlap test of end >
// start of range would drop c.
TEST_F(VdirTest, RangeSelectsOverlapsAndZeroLengthEventsInside) {
    fs::path cal = collection("local/calendar");
    writeText(cal / "a.ics", ics("BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:overlaps start\r\n"
                                 "DTSTART:20261007T090000Z\r\nDTEND:20261007T110000Z\r\n"
                                 "END:VEVENT\r\n"));
    writeText(cal / "b.ics", ics("BEGIN:VEVENT\r\nUID:b\r\nSUMMARY:ends at start\r\n"
                                 "DTSTART:20261007T080000Z\r\nDTEND:20261007T100000Z\r\n"
                                 "END:VEVENT\r\n"));
    writeText(cal / "c.ics", ics("BEGIN:VEVENT\r\nUID:c\r\nSUMMARY:point at start\r\n"
                                 "DTSTART:20261007T100000Z\r\nDTEND:20261007T100000Z\r\n"
                                 "END:VEVENT\r\n"));
    writeText(cal / "d.ics", ics("BEGIN:VEVENT\r\nUID:d\r\nSUMMARY:point at end\r\n"
                                 "DTSTART:20261007T120000Z\r\nEND:VEVENT\r\n"));
    EXPECT_EQ(
        listed(*open(), "2026-10-07T10:00:00Z", "2026-10-07T12:00:00Z"),
        (std::vector<std::string>{"2026-10-07T09:00:00Z 2026-10-07T11:00:00Z overlaps start",
                                  "2026-10-07T10:00:00Z 2026-10-07T10:00:00Z point at start"}));
}

TEST_F(VdirTest, RecurringSeriesExpandsWithExclusionsExtraDatesAndOverrides) {
    writeText(collection("local/calendar") / "weekly.ics", fixture("weekly-series.ics"));
    auto store = open();
    // The series crosses the end of summer time on 25 October: the wall clock stays at 9:00.
    EXPECT_EQ(listed(*store, "2026-10-06T00:00:00Z", "2026-11-30T00:00:00Z"),
              (std::vector<std::string>{
                  "2026-10-19T09:00:00Z 2026-10-19T10:00:00Z standup moved recurring",
                  "2026-10-21T15:00:00Z 2026-10-21T15:30:00Z standup recurring",
                  "2026-10-26T08:00:00Z 2026-10-26T08:30:00Z standup recurring",
                  "2026-11-02T08:00:00Z 2026-11-02T08:30:00Z standup recurring",
              }));
    // Occurrences share the UID of their series, the moved one included, so an identifier alone
    // does not tell which occurrence an event is.
    for (auto& e : store->events(utc("2026-10-01T00:00:00Z"), utc("2026-12-01T00:00:00Z"), {}))
        EXPECT_EQ(e->eventIdentifier(), "weekly");
}

// The rule has no COUNT or UNTIL, so expansion has to stop at the end of the range. Noon to noon
// in UTC touches two local days, 7 and 8 October, and both are listed whole rather than clipped to
// the range.
TEST_F(VdirTest, UnboundedSeriesListsOnlyTheRange) {
    writeText(collection("local/calendar") / "daily.ics",
              ics("BEGIN:VEVENT\r\nUID:daily\r\nSUMMARY:daily\r\nDTSTART;VALUE=DATE:20200101\r\n"
                  "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"));
    EXPECT_EQ(listed(*open(), "2026-10-07T12:00:00Z", "2026-10-08T12:00:00Z"),
              (std::vector<std::string>{
                  "2026-10-06T22:00:00Z 2026-10-07T21:59:59Z daily all-day recurring",
                  "2026-10-07T22:00:00Z 2026-10-08T21:59:59Z daily all-day recurring"}));
}

// Each series starts before the range, some of them years before, so an expansion that skips ahead
// must land on the series' own steps. A jump that ignored INTERVAL would shift s4 to a wrong day
// and s5 to wrong minutes.
TEST_F(VdirTest, LongSeriesKeepTheirGridInALaterRange) {
    fs::path cal = collection("local/calendar");
    const std::pair<const char*, const char*> series[] = {
        {"DTSTART;TZID=Europe/Berlin:20100104T180000", "FREQ=WEEKLY;BYDAY=MO,TH"},
        {"DTSTART;TZID=Europe/Berlin:20100103T170000", "FREQ=DAILY"},
        {"DTSTART:20100108T160000Z", "FREQ=MONTHLY"},
        {"DTSTART:20001008T153000Z", "FREQ=YEARLY"},
        {"DTSTART:20100105T151500Z", "FREQ=DAILY;INTERVAL=4"},
        {"DTSTART:20260901T000000Z", "FREQ=MINUTELY;INTERVAL=7"},
    };
    int n = 0;
    for (auto [start, rule] : series) {
        // The same name serves as file name, UID and summary, so the expected lines show which
        // rule produced them.
        std::string name = "s" + std::to_string(n++);
        writeText(cal / (name + ".ics"),
                  ics("BEGIN:VEVENT\r\nUID:" + name + "\r\nSUMMARY:" + name + "\r\n" + start +
                      "\r\nDURATION:PT5M\r\nRRULE:" + rule + "\r\nEND:VEVENT\r\n"));
    }
    // 2026-10-08 is a Thursday, 6120 days after 2010-01-05 (a multiple of 4); the
    // minutes from 2026-09-01 to 15:00 that day are 54180, a multiple of 7.
    EXPECT_EQ(listed(*open(), "2026-10-08T14:59:00Z", "2026-10-08T16:04:00Z"),
              (std::vector<std::string>{
                  "2026-10-08T15:00:00Z 2026-10-08T15:05:00Z s1 recurring",
                  "2026-10-08T15:00:00Z 2026-10-08T15:05:00Z s5 recurring",
                  "2026-10-08T15:07:00Z 2026-10-08T15:12:00Z s5 recurring",
                  "2026-10-08T15:14:00Z 2026-10-08T15:19:00Z s5 recurring",
                  "2026-10-08T15:15:00Z 2026-10-08T15:20:00Z s4 recurring",
                  "2026-10-08T15:21:00Z 2026-10-08T15:26:00Z s5 recurring",
                  "2026-10-08T15:28:00Z 2026-10-08T15:33:00Z s5 recurring",
                  "2026-10-08T15:30:00Z 2026-10-08T15:35:00Z s3 recurring",
                  "2026-10-08T15:35:00Z 2026-10-08T15:40:00Z s5 recurring",
                  "2026-10-08T15:42:00Z 2026-10-08T15:47:00Z s5 recurring",
                  "2026-10-08T15:49:00Z 2026-10-08T15:54:00Z s5 recurring",
                  "2026-10-08T15:56:00Z 2026-10-08T16:01:00Z s5 recurring",
                  "2026-10-08T16:00:00Z 2026-10-08T16:05:00Z s0 recurring",
                  "2026-10-08T16:00:00Z 2026-10-08T16:05:00Z s2 recurring",
                  "2026-10-08T16:03:00Z 2026-10-08T16:08:00Z s5 recurring",
              }));
}

// Two calendars hold the same UID. The lookup returns a single event, from a/one, which comes
// first in the calendar order, and for a series it is the earliest occurrence that is left.
TEST_F(VdirTest, LookupFindsTheFirstRemainingOccurrenceInStoreOrder) {
    writeText(collection("a/one") / "x.ics", fixture("weekly-series.ics"));
    writeText(collection("b/two") / "x.ics",
              ics("BEGIN:VEVENT\r\nUID:weekly\r\nSUMMARY:later copy\r\n"
                  "DTSTART:20261007T130000Z\r\nEND:VEVENT\r\n"));
    auto store = open();
    auto e = store->eventWithIdentifier("weekly");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(describe(*e), "2026-10-05T07:00:00Z 2026-10-05T07:30:00Z standup recurring");
    EXPECT_EQ(e->calendar()->calendarIdentifier(), "a/one");
    // An unknown or empty identifier is an ordinary miss that yields null, not an exception.
    EXPECT_EQ(store->eventWithIdentifier("nobody"), nullptr);
    EXPECT_EQ(store->eventWithIdentifier(""), nullptr);
}

TEST_F(VdirTest, EventFieldsAndAttendees) {
    writeText(collection("local/calendar") / "x.ics",
              ics("BEGIN:VEVENT\r\nUID:x\r\nSUMMARY:Plan\\, review\r\n"
                  "LOCATION:Room 1\r\nDESCRIPTION:line one\\nline two\r\n"
                  "URL:https://example.org/a?b=c\r\n"
                  "ATTENDEE;CN=\"Doe, Jane\":mailto:jane@example.org\r\n"
                  "ATTENDEE;CN=\"\":mailto:empty@example.org\r\n"
                  "ATTENDEE:mailto:plain@example.org\r\n"
                  "DTSTART:20261007T130000Z\r\nEND:VEVENT\r\n"));
    // The result of open() is dropped at the end of this statement, yet the event is read below,
    // so an event must stay usable without the caller keeping the store.
    auto e = open()->eventWithIdentifier("x");
    ASSERT_NE(e, nullptr);
    // Escapes are undone on reading: "\," becomes a comma here and "\n" a line break in the notes.
    EXPECT_EQ(e->title(), "Plan, review");
    EXPECT_EQ(e->location(), "Room 1");
    EXPECT_EQ(e->notes(), "line one\nline two");
    EXPECT_EQ(e->url(), "https://example.org/a?b=c");
    EXPECT_FALSE(e->hasRecurrenceRules());
    auto attendees = e->attendees();
    ASSERT_TRUE(attendees);
    ASSERT_EQ(attendees->size(), 3u);
    // The quotes around the CN value protect its comma and are not part of the name.
    EXPECT_EQ((*attendees)[0].name, "Doe, Jane");
    EXPECT_EQ((*attendees)[0].url, "mailto:jane@example.org");
    // An empty CN and a missing one differ: the first gives an empty string, the second no name at
    // all.
    EXPECT_EQ((*attendees)[1].name, "");
    EXPECT_EQ((*attendees)[2].name, std::nullopt);
    EXPECT_EQ((*attendees)[2].url, "mailto:plain@example.org");
}

// One bad file must not hide the others or make the listing fail. The copies of the good item
// share its content, so one that was read by mistake would raise the count checked at the end.
TEST_F(VdirTest, UnreadableItemsAndOtherFilesAreSkipped) {
    fs::path cal = collection("local/calendar");
    const std::string good = ics("BEGIN:VEVENT\r\nUID:good\r\nSUMMARY:good\r\n"
                                 "DTSTART:20261007T130000Z\r\nEND:VEVENT\r\n");
    writeText(cal / "good.ics", good);
    writeText(cal / ".good.ics.tmp-abc123", good); // a writer's leftover
    writeText(cal / ".hidden.ics", good);
    writeText(cal / "good.ics.bak", good);
    // This is a directory whose name ends in .ics; it is neither an item itself nor searched for
    // items.
    writeText(cal / "sub.ics" / "inner.ics", good);
    writeText(cal / "garbage.ics", "this is not iCalendar\n");
    writeText(cal / "empty.ics", "");
    writeText(cal / "no-uid.ics",
              ics("BEGIN:VEVENT\r\nDTSTART:20261007T130000Z\r\nEND:VEVENT\r\n"));
    writeText(cal / "no-start.ics", ics("BEGIN:VEVENT\r\nUID:s\r\nSUMMARY:x\r\nEND:VEVENT\r\n"));
    writeText(cal / "bad-date.ics",
              ics("BEGIN:VEVENT\r\nUID:d\r\nDTSTART:tomorrow\r\nEND:VEVENT\r\n"));
    // Half of the text leaves the calendar object unclosed, as an interrupted copy would.
    writeText(cal / "truncated.ics", good.substr(0, good.size() / 2));
    writeText(cal / "bad-rule.ics", ics("BEGIN:VEVENT\r\nUID:r\r\nDTSTART:20261007T130000Z\r\n"
                                        "RRULE:FREQ=SOMETIMES\r\nEND:VEVENT\r\n"));
    // One of the two excluded dates is readable, but the item is still skipped as a whole. Using
    // it without the unreadable date could show an occurrence that was meant to be excluded.
    writeText(cal / "bad-exdate.ics",
              ics("BEGIN:VEVENT\r\nUID:x\r\nDTSTART:20261007T130000Z\r\n"
                  "RRULE:FREQ=DAILY\r\nEXDATE:20261008T130000Z,soon\r\nEND:VEVENT\r\n"));
    // Lines libical cannot hold but that do not place the event are no reason to skip it.
    writeText(cal / "odd-but-whole.ics",
              ics("BEGIN:VEVENT\r\nUID:odd\r\nDTSTART:20261007T140000Z\r\nLOCATION:\r\n"
                  "NEW-THING;P=1:x\r\nX-EMPTY:\r\nEND:VEVENT\r\n"));
    fs::path locked = cal / "locked.ics";
    writeText(locked, good);
    fs::permissions(locked, fs::perms::none);

    auto store = open();
    auto events = store->events(utc("2026-10-01T00:00:00Z"), utc("2026-11-01T00:00:00Z"), {});
    // The two are good.ics and odd-but-whole.ics. Where the locked copy is readable it counts as a
    // third, since equal UIDs in different files are not merged.
    std::size_t expected = ::geteuid() == 0 ? 3 : 2; // root reads the locked file all the same
    EXPECT_EQ(events.size(), expected);
    // These are the UIDs of the items without a start, with a bad rule, with a bad excluded date
    // and with a bad start. The item without a UID can be caught only by the count above.
    for (const char* id : {"s", "r", "x", "d"})
        EXPECT_EQ(store->eventWithIdentifier(id), nullptr) << id;
    EXPECT_NE(store->eventWithIdentifier("odd"), nullptr);
    // The checks since the file was locked are non-fatal EXPECTs, so a failing one still lets the
    // permissions be restored.
    fs::permissions(locked, fs::perms::owner_all);
}

} // namespace
} // namespace halvo::calendar::vdir::test
