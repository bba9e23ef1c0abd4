// Writing through the vdir store: new items, changes, removals and refusals.
#include "fixtures/fixtures.h"
#include "items.h"
#include "vdir_fixture.h"

#include <cmath>

namespace halvo::calendar::vdir::test {
namespace {

// The content lines of an item (unfolded), for comparing what stayed.
std::vector<std::string> lines(const std::string& text) {
    // Folded lines are joined in current, which is pushed only once the next line shows that it is
    // complete. For example "one li" followed by " ne of the file" becomes "one line of the file".
    // Blank lines leave no entry.
    std::vector<std::string> out;
    std::string current;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // getline removes the LF alone. Dropping the CR as well makes items with either line
        // ending compare equal.
        if (line.ends_with('\r')) line.pop_back();
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            // Exactly one leading blank marks the fold; further blanks belong to the value and are
            // kept.
            current += line.substr(1);
            continue;
        }
        if (!current.empty()) out.push_back(current);
        current = line;
    }
    // No line follows the last one to push it, so it is added here.
    if (!current.empty()) out.push_back(current);
    return out;
}

// The path goes from a blank event through saveEvent to the file, and back through a second store,
// so both the written text and its reading are checked.
TEST_F(VdirTest, NewEventIsWrittenAsItsOwnItem) {
    auto store = open();
    auto calendar = store->defaultCalendarForNewEvents();
    auto e = store->newEvent();
    // A new event has no identifier until it is saved; saveEvent fills it in on the object it was
    // given.
    EXPECT_EQ(e->eventIdentifier(), std::nullopt);
    e->setCalendar(calendar);
    e->setTitle("Dinner; with \"friends\", at 7");
    e->setStartDate(utc("2026-10-07T17:00:00Z"));
    e->setEndDate(utc("2026-10-07T19:30:00Z"));
    // An empty location counts as none: no LOCATION line may appear in the file.
    e->setLocation("");
    e->setNotes("bring\nwine");
    e->setURL("https://example.org/x");
    // Alarm offsets are seconds from the start, negative for earlier: -900 becomes the trigger
    // -PT15M.
    e->addAlarm({-900});
    store->saveEvent(*e);

    ASSERT_TRUE(e->eventIdentifier());
    std::string uid = *e->eventIdentifier();
    // 36 characters is the length of a UUID in its text form. For an event the store creates, this
    // identifier is also the file name.
    EXPECT_EQ(uid.size(), 36u);
    fs::path file = root / "local" / "calendar" / (uid + ".ics");
    ASSERT_TRUE(fs::exists(file));
    std::string text = readText(file);
    for (const char* expected :
         {"PRODID:-//Halvo Brenn//halvo-calendar//EN", "DTSTART:20261007T170000Z",
          "DTEND:20261007T193000Z", "DESCRIPTION:bring\\nwine", "URL:https://example.org/x",
          "ACTION:DISPLAY", "TRIGGER:-PT15M", "DTSTAMP:"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    EXPECT_EQ(text.find("LOCATION"), std::string::npos);

    auto again = open()->eventWithIdentifier(uid);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->title(), "Dinner; with \"friends\", at 7");
    EXPECT_EQ(again->notes(), "bring\nwine");
    // The event in memory must match what a fresh read of the file gives, so a caller need not
    // load it again after saving.
    EXPECT_EQ(describe(*again), describe(*e));
}

// Fractions are rounded, not cut off: -0.6 becomes one second before the start, where cutting
// would give zero. An offset that is not a number writes no alarm. A huge one is clamped: 24855
// days, 3 hours, 14 minutes and 7 seconds are 2147483647 seconds, the largest 32-bit signed value.
// The line ending in each expected text keeps a longer trigger from matching as a prefix.
TEST_F(VdirTest, AlarmsAreWholeSecondTriggersRelativeToTheStart) {
    auto store = open();
    const std::pair<double, const char*> cases[] = {
        {-600, "TRIGGER:-PT10M\r\n"}, {90, "TRIGGER:PT1M30S\r\n"},
        {-0.6, "TRIGGER:-PT1S\r\n"},  {0, "TRIGGER:PT0S\r\n"},
        {std::nan(""), nullptr},      {-1e300, "TRIGGER:-P24855DT3H14M7S\r\n"},
    };
    for (auto [offset, trigger] : cases) {
        auto e = store->newEvent();
        e->setCalendar(store->defaultCalendarForNewEvents());
        e->setStartDate(utc("2026-10-07T13:00:00Z"));
        // An end equal to the start is accepted; the refusal tested further down needs an end
        // before the start.
        e->setEndDate(utc("2026-10-07T13:00:00Z"));
        e->addAlarm({offset});
        store->saveEvent(*e);
        std::string text = readText(root / "local/calendar" / (*e->eventIdentifier() + ".ics"));
        // A null trigger stands for the case in which the event is saved but its alarm is left
        // out.
        if (trigger) {
            EXPECT_NE(text.find(trigger), std::string::npos) << offset << "\n" << text;
        } else {
            EXPECT_EQ(text.find("VALARM"), std::string::npos) << text;
        }
    }
}

// Instants are turned into dates in the process's zone, so 22:00Z on the 6th is midnight on 7
// October. DTEND is exclusive and therefore one day after the last day. In the second case 10:00Z
// on the 8th falls within local 8 October, which makes the 8th the last day and the 9th the stored
// DTEND.
TEST_F(VdirTest, AllDayEventsStoreDatesAndShowLocalDays) {
    auto store = open();
    struct Case {
        const char* start;
        const char* end;
        const char* dtstart;
        const char* dtend;
        const char* shown;
    };
    const Case cases[] = {
        // Same instant: a one-day event.
        {"2026-10-06T22:00:00Z", "2026-10-06T22:00:00Z", "20261007", "20261008",
         "2026-10-06T22:00:00Z 2026-10-07T21:59:59Z"},
        // The end's local date is the last day.
        {"2026-10-06T22:00:00Z", "2026-10-08T10:00:00Z", "20261007", "20261009",
         "2026-10-06T22:00:00Z 2026-10-08T21:59:59Z"},
    };
    for (const Case& c : cases) {
        auto e = store->newEvent();
        e->setCalendar(store->defaultCalendarForNewEvents());
        e->setTitle("holiday");
        e->setAllDay(true);
        e->setStartDate(utc(c.start));
        e->setEndDate(utc(c.end));
        store->saveEvent(*e);
        std::string text = readText(root / "local/calendar" / (*e->eventIdentifier() + ".ics"));
        EXPECT_NE(text.find(std::string("DTSTART;VALUE=DATE:") + c.dtstart), std::string::npos)
            << text;
        EXPECT_NE(text.find(std::string("DTEND;VALUE=DATE:") + c.dtend), std::string::npos);
        // Saving also adjusts the event in memory: its end becomes the last second of the last
        // day, whatever time the caller had set.
        EXPECT_EQ(describe(*e), std::string(c.shown) + " holiday all-day");
        // A fresh read gives the same times, so the dates in the file lose nothing of what the
        // saved event shows.
        EXPECT_EQ(describe(*open()->eventWithIdentifier(*e->eventIdentifier())),
                  std::string(c.shown) + " holiday all-day");
    }
}

TEST_F(VdirTest, RefusalsCarryTheStoreDescriptions) {
    writeText(collection("ro/cal") / "read-only", "");
    writeText(root / "ro" / "cal" / "x.ics",
              ics("BEGIN:VEVENT\r\nUID:ro-event\r\nDTSTART:20261007T130000Z\r\nEND:VEVENT\r\n"));
    collection("rw/cal");
    auto store = open();
    // Calendars come in name order, so ro/cal is first and rw/cal second.
    auto readOnly = store->calendars()[0];
    auto writable = store->calendars()[1];

    struct Case {
        std::shared_ptr<const Calendar> calendar;
        std::optional<Instant> end;
        const char* description;
    };
    // Each case has a single reason to be refused. The second end lies one second before the
    // start, and the read-only case has valid times, so its message can come only from the
    // calendar.
    const Case cases[] = {
        {writable, std::nullopt, "No end date has been set."},
        {writable, utc("2026-10-07T12:59:59Z"), "The start date must be before the end date."},
        {readOnly, utc("2026-10-07T14:00:00Z"), "The calendar is read-only."},
    };
    for (const Case& c : cases) {
        auto e = store->newEvent();
        e->setCalendar(c.calendar);
        e->setTitle("t");
        e->setStartDate(utc("2026-10-07T13:00:00Z"));
        e->setEndDate(c.end);
        try {
            store->saveEvent(*e);
            // Reaching this line means that nothing was thrown; without it a save that wrongly
            // succeeds would pass unnoticed.
            ADD_FAILURE() << "saved: " << c.description;
        } catch (const StoreError& error) {
            EXPECT_STREQ(error.what(), c.description);
        }
        // A refused save leaves the event as unsaved as before, with no identifier that points to
        // a missing file.
        EXPECT_EQ(e->eventIdentifier(), std::nullopt);
    }
    // The refusals come before anything is written, so the writable calendar holds no partial item
    // either.
    EXPECT_TRUE(itemsIn(root / "rw/cal").empty());

    // An event in a read-only calendar can still be read and changed in memory; the refusal comes
    // when it is saved or removed.
    auto existing = store->eventWithIdentifier("ro-event");
    ASSERT_NE(existing, nullptr);
    existing->setTitle("changed");
    EXPECT_THROW(store->saveEvent(*existing), StoreError);
    try {
        store->removeEvent(*existing);
        ADD_FAILURE();
    } catch (const StoreError& error) {
        EXPECT_STREQ(error.what(), "The calendar is read-only.");
    }
    EXPECT_TRUE(fs::exists(root / "ro/cal/x.ics"));
}

// A save edits the existing item and does not rebuild it from the fields the store knows, since
// that would drop whatever another tool had put there.
TEST_F(VdirTest, ChangesKeepEverythingElseTheItemHeld) {
    fs::path file = collection("local/calendar") / "other-tool.ics";
    const std::string original = fixture("other-tool.ics");
    writeText(file, original);
    auto store = open();
    auto e = store->eventWithIdentifier("kept");
    ASSERT_NE(e, nullptr);
    e->setTitle("new title");
    store->saveEvent(*e);

    std::vector<std::string> before = lines(original), after = lines(readText(file));
    for (const std::string& line : before) {
        // These two are expected to differ: the title was changed, and a write renews the stamp.
        if (line.starts_with("SUMMARY") || line.starts_with("DTSTAMP")) continue;
        // The order of lines is not checked and added lines are allowed, so only a lost or altered
        // line fails here.
        EXPECT_NE(std::find(after.begin(), after.end(), line), after.end()) << line;
    }
    EXPECT_NE(std::find(after.begin(), after.end(), "SUMMARY:new title"), after.end());
    // The old title must be replaced; a second SUMMARY beside it would pass the check above.
    EXPECT_EQ(
        std::count_if(after.begin(), after.end(), [](auto& l) { return l.starts_with("SUMMARY"); }),
        1);
    // The file keeps its name although that name is not derived from the UID, and no copy or
    // temporary file stays behind.
    EXPECT_EQ(itemsIn(file.parent_path()).size(), 1u);
}

// An event found through its series stands for one occurrence. Saving it adds a second VEVENT for
// that date and leaves the series itself alone.
TEST_F(VdirTest, ChangingOneOccurrenceWritesAnOverride) {
    fs::path file = collection("local/calendar") / "series.ics";
    writeText(file, ics("BEGIN:VEVENT\r\nUID:series\r\nSUMMARY:class\r\n"
                        "DTSTART;TZID=Europe/Berlin:20261005T180000\r\nDURATION:PT1H\r\n"
                        "RRULE:FREQ=WEEKLY;COUNT=3\r\nEND:VEVENT\r\n"));
    auto store = open();
    auto first = store->eventWithIdentifier("series");
    ASSERT_NE(first, nullptr);
    // A save without changes writes nothing, not even an override.
    std::string untouched = readText(file);
    store->saveEvent(*first);
    EXPECT_EQ(readText(file), untouched);

    first->setTitle("first class");
    // The first occurrence is at 18:00 in Berlin, which is 16:00Z; this moves it one hour later.
    first->setStartDate(utc("2026-10-05T17:00:00Z"));
    first->setEndDate(utc("2026-10-05T18:00:00Z"));
    store->saveEvent(*first);

    std::string text = readText(file);
    // The override is tied to the slot by its original time, 18:00, not by the new one, and in the
    // zone form of the series' DTSTART. With the new time it would match no occurrence, and the
    // old one would still be listed.
    EXPECT_NE(text.find("RECURRENCE-ID;TZID=Europe/Berlin:20261005T180000"), std::string::npos)
        << text;
    EXPECT_NE(text.find("RRULE:FREQ=WEEKLY;COUNT=3"), std::string::npos);
    // There are still three entries for COUNT=3: the override replaces its occurrence and does not
    // add a fourth. It also still counts as recurring.
    std::vector<std::string> expected = {
        "2026-10-05T17:00:00Z 2026-10-05T18:00:00Z first class recurring",
        "2026-10-12T16:00:00Z 2026-10-12T17:00:00Z class recurring",
        "2026-10-19T16:00:00Z 2026-10-19T17:00:00Z class recurring",
    };
    EXPECT_EQ(listed(*open(), "2026-10-01T00:00:00Z", "2026-11-01T00:00:00Z"), expected);

    // Changing the same occurrence again changes its override, not a second one.
    auto again = open()->eventWithIdentifier("series");
    again->setLocation("gym");
    // The event was read through one store and is saved through another, so the store has to find
    // the item and the override from what the event carries.
    open()->saveEvent(*again);
    text = readText(file);
    // The first and the last match are at the same place, so there is no second override.
    EXPECT_EQ(text.find("RECURRENCE-ID"), text.rfind("RECURRENCE-ID"));
    EXPECT_EQ(open()->eventWithIdentifier("series")->location(), "gym");
}

TEST_F(VdirTest, RemovingOccurrencesExcludesThemAndTheLastRemovesTheItem) {
    fs::path file = collection("local/calendar") / "series.ics";
    // The series has two dates, 5 and 12 October, and an override moves the second to the 13th.
    writeText(file, ics("BEGIN:VEVENT\r\nUID:series\r\nSUMMARY:class\r\n"
                        "DTSTART;VALUE=DATE:20261005\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\nEND:VEVENT\r\n"
                        "BEGIN:VEVENT\r\nUID:series\r\nSUMMARY:moved\r\n"
                        "RECURRENCE-ID;VALUE=DATE:20261012\r\nDTSTART;VALUE=DATE:20261013\r\n"
                        "END:VEVENT\r\n"));
    auto first = open()->eventWithIdentifier("series");
    ASSERT_NE(first, nullptr);
    open()->removeEvent(*first);
    // The excluded date takes the form of the series' DTSTART, a plain date here, so that it
    // matches the occurrence it removes.
    EXPECT_NE(readText(file).find("EXDATE;VALUE=DATE:20261005"), std::string::npos)
        << readText(file);
    EXPECT_EQ(listed(*open(), "2026-10-01T00:00:00Z", "2026-11-01T00:00:00Z"),
              (std::vector<std::string>{
                  "2026-10-12T22:00:00Z 2026-10-13T21:59:59Z moved all-day recurring"}));

    // With the 5th excluded, the same identifier now leads to the moved occurrence, the first one
    // left.
    auto second = open()->eventWithIdentifier("series");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->title(), "moved");
    open()->removeEvent(*second);
    // Once no occurrence remains, the whole item goes. Otherwise a file would stay that no listing
    // or lookup could reach.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(VdirTest, AnOccurrenceItsSeriesCannotNameIsNeverChangedAlone) {
    // The RDATE's instant lies in year 10000 of the form in which each series
    // names its occurrences: the local zone's, or Kiritimati's (+14).
    const char* starts[] = {"DTSTART:99991231T220000",
                            "DTSTART;TZID=Pacific/Kiritimati:99991231T120000"};
    // The instant 23:30Z on the last day of 9999 is already 1 January 10000 both at one hour and
    // at 14 hours ahead of UTC. iCalendar dates have four-digit years, so neither form can write
    // it down.
    for (const char* start : starts) {
        fs::path file = collection("local/calendar") / "far.ics";
        std::string text = ics(std::string("BEGIN:VEVENT\r\nUID:far\r\n") + start +
                               "\r\nRDATE:99991231T233000Z\r\nEND:VEVENT\r\n");
        writeText(file, text);
        auto store = open();
        std::shared_ptr<Event> last;
        // The range can hold other occurrences as well, so the one wanted is picked by its exact
        // start.
        for (auto& e : store->events(utc("9999-12-31T23:00:00Z"), utc("9999-12-31T23:59:59Z"), {}))
            if (e->startDate() == utc("9999-12-31T23:30:00Z")) last = e;
        ASSERT_NE(last, nullptr) << start;
        // Removing would need an EXDATE for this occurrence and changing it a RECURRENCE-ID. As
        // neither can be written, both calls throw.
        EXPECT_THROW(store->removeEvent(*last), StoreError) << start;
        last->setTitle("changed");
        EXPECT_THROW(store->saveEvent(*last), StoreError) << start;
        // The refusals leave the file byte for byte as it was. Falling back to the whole series
        // would have changed or removed the other occurrence too.
        EXPECT_EQ(readText(file), text);
    }
}

// Every VEVENT of the text with its SEQUENCE, LAST-MODIFIED and DTSTAMP values.
std::vector<std::string> revisions(const std::string& text) {
    // The result has one string per VEVENT, with the fields in the order of their lines. SEQUENCE
    // keeps its value, while the two time stamps appear by name alone because their values depend
    // on when the test runs.
    std::vector<std::string> out;
    for (const std::string& line : lines(text)) {
        // A new entry starts at each VEVENT; fields before the first one are ignored.
        if (line == "BEGIN:VEVENT") out.emplace_back();
        for (const char* name : {"SEQUENCE:", "LAST-MODIFIED:", "DTSTAMP:"})
            if (line.starts_with(name) && !out.empty())
                out.back() += std::string(out.back().empty() ? "" : " ") +
                              (line.starts_with("SEQUENCE:") ? line : name);
        // This is the stamp the test items start with. The mark stays only where a write left the
        // stamp alone, which tells an untouched VEVENT from a renewed one.
        if (line == "DTSTAMP:20200101T000000Z") out.back() += "(old)";
    }
    return out;
}

TEST_F(VdirTest, WritesKeepTheItemsLineEndingAndMarkTheRevision) {
    // What vdirsyncer downloads has LF lines; what iCalendar asks for has CRLF.
    const std::string plain =
        "BEGIN:VEVENT\nUID:ev\nDTSTAMP:20200101T000000Z\nSEQUENCE:4\nSUMMARY:talk\n"
        "DTSTART:20261007T130000Z\nDTEND:20261007T140000Z\n"
        "DESCRIPTION:a long description that other tools folded over more than one li\n"
        " ne of the file\nEND:VEVENT\n";
    const std::string series = "BEGIN:VEVENT\nUID:ev\nDTSTAMP:20200101T000000Z\nSEQUENCE:4\n"
                               "SUMMARY:class\nDTSTART;TZID=Europe/Berlin:20261005T180000\n"
                               "DURATION:PT1H\nRRULE:FREQ=WEEKLY;COUNT=3\nEND:VEVENT\n";
    struct Case {
        const char* what;
        const std::string& body;
        bool remove;
        std::vector<std::string> expected;
    };
    // Only the VEVENT that changes gets a new revision. A new override starts from the series'
    // number, 4 + 1 = 5, while the series keeps 4 and its old stamp. An exclusion changes the
    // series itself, so there the series goes to 5.
    const Case cases[] = {
        {"an update", plain, false, {"DTSTAMP: LAST-MODIFIED: SEQUENCE:5"}},
        {"a new override",
         series,
         false,
         {"DTSTAMP:(old) SEQUENCE:4", "DTSTAMP: LAST-MODIFIED: SEQUENCE:5"}},
        {"an exclusion", series, true, {"DTSTAMP: LAST-MODIFIED: SEQUENCE:5"}},
    };
    for (const Case& c : cases) {
        // The first line's ending decides, also for an item that mixed them already.
        for (const std::string form : {"LF", "CRLF", "mixed"}) {
            SCOPED_TRACE(std::string(c.what) + " of a " + form + " item");
            std::string text =
                "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Test//EN\n" + c.body + "END:VCALENDAR\n";
            if (form != "LF") {
                // The insertion moves the LF one place on, so the search resumes two places later;
                // from at + 1 it would find the same LF again and never end.
                for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
                    text.insert(at, "\r");
            }
            // Dropping the first CR leaves LF on the first line and CRLF on the rest, so the
            // expected ending for this form is LF.
            if (form == "mixed") text.erase(text.find("\r\n"), 1);
            std::string eol = form == "CRLF" ? "\r\n" : "\n";
            fs::path file = collection("local/calendar") / "item.ics";
            writeText(file, text);
            auto e = open()->eventWithIdentifier("ev");
            ASSERT_NE(e, nullptr);
            if (c.remove) {
                open()->removeEvent(*e);
            } else {
                e->setTitle("changed");
                // The alarm adds a nested component, so newly written lines must take the item's
                // ending as well, not just the ones that were kept.
                e->addAlarm({-600});
                open()->saveEvent(*e);
            }
            std::string written = readText(file);
            std::size_t crlf = 0, lf = std::count(written.begin(), written.end(), '\n');
            for (std::size_t at = 0; (at = written.find("\r\n", at)) != std::string::npos; ++at)
                ++crlf;
            // For CRLF each LF must belong to a pair, so the two counts are equal; for LF there
            // must be no pair at all. Either way a mixed file fails.
            EXPECT_EQ(crlf, eol == "\n" ? 0 : lf) << written;
            EXPECT_EQ(revisions(written), c.expected) << written;
        }
    }
}

// The first value is the largest 32-bit signed number and stays, since one more would overflow. A
// negative or unreadable number is replaced by 1, as if counting from 0. Two SEQUENCE lines, 7 and
// 2, become a single line with 8.
TEST_F(VdirTest, ARevisionNumberThatCannotGrowStays) {
    const std::pair<const char*, const char*> cases[] = {
        {"SEQUENCE:2147483647\r\n", "SEQUENCE:2147483647"},
        {"SEQUENCE:-3\r\n", "SEQUENCE:1"},
        {"SEQUENCE:many\r\n", "SEQUENCE:1"},
        {"SEQUENCE:7\r\nSEQUENCE:2\r\n", "SEQUENCE:8"},
    };
    for (auto [given, written] : cases) {
        fs::path file = collection("local/calendar") / "item.ics";
        writeText(file, ics(std::string("BEGIN:VEVENT\r\nUID:ev\r\n") + given +
                            "DTSTART:20261007T130000Z\r\nEND:VEVENT\r\n"));
        auto e = open()->eventWithIdentifier("ev");
        ASSERT_NE(e, nullptr) << given;
        e->setTitle("changed");
        open()->saveEvent(*e);
        std::vector<std::string> sequences;
        for (const std::string& line : lines(readText(file)))
            if (line.starts_with("SEQUENCE")) sequences.push_back(line);
        // Comparing the whole list also checks that exactly one SEQUENCE line is left.
        EXPECT_EQ(sequences, std::vector<std::string>{written}) << given;
    }
}

// Both items have the same start and sit in the same calendar, so just the identifier tells them
// apart.
TEST_F(VdirTest, RemovingAnEventRemovesItsFileOnly) {
    fs::path cal = collection("local/calendar");
    writeText(cal / "a.ics",
              ics("BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20261007T130000Z\r\nEND:VEVENT\r\n"));
    writeText(cal / "b.ics",
              ics("BEGIN:VEVENT\r\nUID:b\r\nDTSTART:20261007T130000Z\r\nEND:VEVENT\r\n"));
    auto store = open();
    store->removeEvent(*store->eventWithIdentifier("a"));
    EXPECT_EQ(itemsIn(cal), std::vector<fs::path>{cal / "b.ics"});
}

// The UID comes from the item's text and may hold anything, path separators included. An existing
// item is therefore written to and removed from the file it was read from, never a path built from
// its UID.
TEST_F(VdirTest, IdentifiersNeverNameFiles) {
    fs::path cal = collection("local/calendar");
    fs::path file = cal / "odd.ics";
    writeText(file, ics("BEGIN:VEVENT\r\nUID:../../escape/me\r\nSUMMARY:odd\r\n"
                        "DTSTART:20261007T130000Z\r\nEND:VEVENT\r\n"));
    auto store = open();
    auto e = store->eventWithIdentifier("../../escape/me");
    ASSERT_NE(e, nullptr);
    e->setTitle("still odd");
    store->saveEvent(*e);
    EXPECT_NE(readText(file).find("SUMMARY:still odd"), std::string::npos);
    EXPECT_EQ(itemsIn(cal), std::vector<fs::path>{file});
    // Joined to the calendar's directory, the UID would lead to escape under the root; joined to
    // the directory above that, it would lead to escape beside the root. Both places must stay
    // empty.
    EXPECT_FALSE(fs::exists(root / "escape"));
    EXPECT_FALSE(fs::exists(root.parent_path() / "escape"));
    store->removeEvent(*e);
    EXPECT_TRUE(itemsIn(cal).empty());
}

TEST_F(VdirTest, MalformedItemsAreNeverRewritten) {
    fs::path cal = collection("local/calendar");
    // The VEVENT is opened but never closed, though its UID and start are readable.
    const std::string broken = ics("BEGIN:VEVENT\r\nUID:broken\r\nDTSTART:20261007T130000Z\r\n");
    writeText(cal / "broken.ics", broken);
    writeText(root / "default", "local/calendar");
    auto store = open();
    auto e = store->newEvent();
    e->setCalendar(store->defaultCalendarForNewEvents());
    e->setStartDate(utc("2026-10-07T13:00:00Z"));
    e->setEndDate(utc("2026-10-07T13:00:00Z"));
    // Saving a new event in the same calendar writes a file of its own. The broken neighbour must
    // be neither repaired nor dropped along the way.
    store->saveEvent(*e);
    EXPECT_EQ(store->eventWithIdentifier("broken"), nullptr);
    EXPECT_EQ(readText(cal / "broken.ics"), broken);
}

// The event is read first and the file changed afterwards, so the object in memory knows nothing
// of the new location when it is saved.
TEST_F(VdirTest, ASaveOfAnItemChangedMeanwhileKeepsTheOtherChange) {
    fs::path file = collection("local/calendar") / "x.ics";
    writeText(file, ics("BEGIN:VEVENT\r\nUID:x\r\nSUMMARY:a\r\nDTSTART:20261007T130000Z\r\n"
                        "END:VEVENT\r\n"));
    auto store = open();
    auto e = store->eventWithIdentifier("x");
    std::string text = readText(file);
    text.insert(text.find("END:VEVENT"), "LOCATION:added elsewhere\r\n");
    writeText(file, text);
    e->setTitle("b");
    // The save has to apply the changed title to the file as it is now. Writing back the item as
    // it was read would lose the LOCATION line.
    store->saveEvent(*e);
    auto again = open()->eventWithIdentifier("x");
    EXPECT_EQ(again->title(), "b");
    EXPECT_EQ(again->location(), "added elsewhere");
}

} // namespace
} // namespace halvo::calendar::vdir::test
