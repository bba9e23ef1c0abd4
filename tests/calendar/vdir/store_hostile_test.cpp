// The vdir store on items other programs wrote carelessly or with intent:
// bounds on what one item may cost, far dates, long series, shared files.
#include "items.h"
#include "store/vdir/Time.h"
#include "vdir_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace halvo::calendar::vdir::test {
namespace {

// Writes raw item text into a temporary collection, opens a store on it and compares what the
// store lists, finds by identifier or saves with exact expected values. event() and repeated()
// build the item text, and each test usually writes its files before open(), so that the store
// meets them as another program left them. Tests that change something then read the file back or
// open a second store, which shows what reached the disk rather than what the first store holds in
// memory.
std::string event(const std::string& uid, const std::string& lines) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + uid + "\r\n" + lines + "END:VEVENT\r\n";
}

std::string repeated(const std::string& text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// Ends in a line break, so further property lines can be appended directly. It covers 10:00 to
// 11:00 UTC on 2026-10-07, the day several tests query.
const char* kStart = "DTSTART:20261007T100000Z\r\nDTEND:20261007T110000Z\r\n";

// One good item lies beside the hostile ones. The exact comparison fails both when a hostile item
// is listed and when one of them keeps the good item from being listed.
TEST_F(VdirTest, HostileItemsAreSkippedAndCostLittle) {
    setZone("UTC");
    fs::path cal = collection("local/calendar");
    writeText(cal / "good.ics", ics(event("good", kStart)));
    std::string badZone = "BEGIN:VTIMEZONE\r\nTZID:Bad\r\nBEGIN:STANDARD\r\n"
                          "DTSTART:16010101T000000\r\nRRULE:%s\r\nTZOFFSETFROM:+0100\r\n"
                          "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    // Puts the rule in place of %s by plain text replacement. Both offsets are +0100, so only the
    // number of onsets makes the zone costly: the dense rule gives 12 months times 20 days, 240 a
    // year. Both zone files use the UID "zone", so a single lookup below covers the two.
    auto zone = [&](const std::string& rule) {
        std::string z = badZone;
        z.replace(z.find("%s"), 2, rule);
        return ics(z + event("zone", "DTSTART;TZID=Bad:20261007T100000\r\n"));
    };
    // Each item strains one thing: nesting depth, the length of one line, the number of lines, or
    // total size. "huge" keeps its lines at about 250 KB, shorter than the 300 KB of "long-line",
    // and reaches about 5 MB through twenty of them. The rules on 30 February can't match any
    // date, so a search for the next occurrence has no natural end.
    const std::pair<const char*, std::string> hostile[] = {
        {"deep", ics(event("deep", std::string(kStart) + repeated("BEGIN:X-A\r\n", 300000) +
                                       repeated("END:X-A\r\n", 300000)))},
        {"long-line", ics(event("long", std::string(kStart) + "DESCRIPTION:" +
                                            std::string(300 * 1024, 'a') + "\r\n"))},
        {"many-lines", ics(event("lines", std::string(kStart) + repeated("X-A:b\r\n", 25000)))},
        {"huge",
         ics(event("huge", std::string(kStart) +
                               repeated("X-A:" + std::string(250 * 1024, 'b') + "\r\n", 20)))},
        {"zone-secondly", zone("FREQ=SECONDLY")},
        {"zone-dense", zone("FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;"
                            "BYMONTHDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20")},
        {"seconds-by-day",
         ics(event("sd", std::string(kStart) + "RRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30\r\n"))},
        {"hours-by-weekday",
         ics(event("hw", std::string(kStart) + "RRULE:FREQ=HOURLY;BYDAY=MO\r\n"))},
        {"no-such-day",
         ics(event("nd", std::string(kStart) + "RRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30\r\n"))},
    };
    for (const auto& [name, text] : hostile)
        writeText(cal / (std::string(name) + ".ics"), text);
    auto store = open();
    EXPECT_EQ(listed(*store, "2026-10-07T00:00:00Z", "2026-10-08T00:00:00Z"),
              std::vector<std::string>{"2026-10-07T10:00:00Z 2026-10-07T11:00:00Z good"});
    // These are the UIDs, not the file names: many-lines.ics holds "lines" and seconds-by-day.ics
    // holds "sd".
    for (const char* id : {"deep", "long", "lines", "huge", "zone", "sd", "hw", "nd"})
        EXPECT_EQ(store->eventWithIdentifier(id), nullptr) << id;
}

TEST_F(VdirTest, FineGrainedSeriesAndManyExclusionsStayExact) {
    setZone("UTC");
    fs::path cal = collection("local/calendar");
    writeText(cal / "seconds.ics",
              ics(event("seconds", "DTSTART:20100101T000000Z\r\nRRULE:FREQ=SECONDLY\r\n")));
    std::string exdates;
    for (int day = 0; day < 5000; ++day) {
        // Steps of two days from 2000-01-01 exclude the even-numbered days, so the daily series
        // keeps the odd ones.
        Date d = addDays({2000, 1, 1}, day * 2); // every other day, up to 2027
        char line[64];
        std::snprintf(line, sizeof line, "EXDATE:%04d%02d%02dT120000Z\r\n", d.year, d.month, d.day);
        exdates += line;
    }
    writeText(cal / "daily.ics",
              ics(event("daily", "DTSTART:20000101T120000Z\r\nRRULE:FREQ=DAILY\r\n" + exdates)));
    auto store = open();
    // One hour of a series by the second, begun 16 years before: every second of it.
    auto seconds = store->events(utc("2026-10-07T10:00:00Z"), utc("2026-10-07T11:00:00Z"), {});
    EXPECT_EQ(seconds.size(), 3600u);
    // A query never gathers more than its bound from one series.
    EXPECT_EQ(store->events(utc("2026-10-07T00:00:00Z"), utc("2026-10-08T13:00:00Z"), {}).size(),
              50000u + 1u);
    // Leaves the daily series alone in the collection, so the listing below isn't flooded by the
    // series by the second.
    fs::remove(cal / "seconds.ics");
    // 2026-10-07 is day 9776 after 2000-01-01, an even one: excluded.
    EXPECT_EQ(
        listed(*open(), "2026-10-07T00:00:00Z", "2026-10-09T00:00:00Z"),
        std::vector<std::string>{"2026-10-08T12:00:00Z 2026-10-08T12:00:00Z daily recurring"});
}

// What libical gives when it walks the rule from its start: the reference.
std::vector<std::string> walked(const std::string& dtstart, const std::string& rule,
                                const std::string& from, const std::string& to) {
    icalrecur_iterator* it = icalrecur_iterator_new(icalrecurrencetype_from_string(rule.c_str()),
                                                    icaltime_from_string(dtstart.c_str()));
    std::vector<std::string> out;
    for (;;) {
        icaltimetype t = icalrecur_iterator_next(it);
        // A null time marks the end of a rule with COUNT or UNTIL. Rules without either are ended
        // by the check against `to`.
        if (icaltime_is_null_time(t)) break;
        std::string text = icaltime_as_ical_string(t);
        // The texts have the fixed form YYYYMMDDTHHMMSS, so comparing them as strings orders them
        // by time. The range includes `from` and excludes `to`.
        if (text >= to) break;
        if (text >= from) out.push_back(text);
    }
    icalrecur_iterator_free(it);
    return out;
}

// Compares the store's answer for a late range with walked(), which steps through the series from
// its first occurrence. A store that enters at the range must still land on the same multiples of
// INTERVAL and count the occurrences it passed over.
TEST_F(VdirTest, LongSeriesAreEnteredAtTheRangeOnTheirOwnGrid) {
    setZone("UTC");
    fs::path cal = collection("local/calendar");
    // Intervals such as 5 hours or 7 minutes don't divide a day, so the times shift from day to
    // day and a wrong entry point shows. The ends differ too: 5000 steps of 3 hours are 625 days
    // and finish in September 2026, before both ranges; 1300 occurrences at two a day last 650
    // days, to 12 October 2026; the UNTIL falls inside the first range.
    const std::pair<const char*, const char*> series[] = {
        {"20250101T101500", "FREQ=HOURLY"},
        {"20250101T101500", "FREQ=HOURLY;INTERVAL=5"},
        {"20250101T101507", "FREQ=MINUTELY;INTERVAL=7;BYSECOND=7,37"},
        {"20250103T090000", "FREQ=DAILY;INTERVAL=3;BYHOUR=9,17"},
        {"20250103T090000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,FR"},
        {"20250131T090000", "FREQ=MONTHLY;INTERVAL=5"},
        {"20240229T090000", "FREQ=YEARLY;INTERVAL=2"},
        {"20250101T101500", "FREQ=HOURLY;INTERVAL=3;COUNT=5000"},
        {"20250101T101500", "FREQ=DAILY;COUNT=1300;BYHOUR=10,20"},
        {"20250101T101500", "FREQ=HOURLY;UNTIL=20261008T000000"},
    };
    for (std::size_t i = 0; i < std::size(series); ++i) {
        auto [start, rule] = series[i];
        // Clears the previous series, so that only the current one can answer.
        fs::remove_all(cal);
        writeText(cal / "s.ics",
                  ics(event("s", std::string("DTSTART:") + start + "\r\nRRULE:" + rule + "\r\n")));
        for (auto [from, to] : {std::pair{"20261007T000000", "20261009T000000"},
                                std::pair{"20261230T000000", "20270102T000000"}}) {
            std::vector<std::string> expected = walked(start, rule, from, to);
            std::vector<std::string> got;
            // Turns the compact form into the one utc() reads: 20261007T000000 becomes
            // 2026-10-07T00:00:00Z.
            auto at = [](const char* t) {
                std::string s(t);
                return utc(s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + "T" +
                           s.substr(9, 2) + ":" + s.substr(11, 2) + ":" + s.substr(13, 2) + "Z");
            };
            for (auto& e : open()->events(at(from), at(to), {})) {
                icaltimetype t = utcTime(secondsOf(*e->startDate()));
                // Without a zone libical writes no trailing Z, which matches the zoneless texts
                // walked() returns.
                t.zone = nullptr;
                got.push_back(icaltime_as_ical_string(t));
            }
            // walked() returns ascending times; sorting makes the comparison independent of the
            // order in which events() answers.
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, expected) << rule << " from " << from;
        }
    }
}

// The exclusion carries a date without a time, yet it must remove the 09:00 occurrence of 6
// October. The neighbours remain at 07:00Z, which is 09:00 in Berlin's summer time.
TEST_F(VdirTest, ADateExcludesThatDayOfATimedSeries) {
    writeText(collection("local/calendar") / "d.ics",
              ics(event("d", "DTSTART;TZID=Europe/Berlin:20261005T090000\r\nRRULE:FREQ=DAILY\r\n"
                             "EXDATE;VALUE=DATE:20261006\r\n")));
    EXPECT_EQ(listed(*open(), "2026-10-05T00:00:00Z", "2026-10-07T12:00:00Z"),
              (std::vector<std::string>{"2026-10-05T07:00:00Z 2026-10-05T07:00:00Z d recurring",
                                        "2026-10-07T07:00:00Z 2026-10-07T07:00:00Z d recurring"}));
}

TEST_F(VdirTest, EveryYearFromOneToNineThousandNineHundredNinetyNine) {
    setZone("UTC");
    fs::path cal = collection("local/calendar");
    // Names the default calendar that the new events below are given.
    writeText(root / "default", "local/calendar\n");
    writeText(cal / "old.ics", ics(event("old", "DTSTART:16500301T100000Z\r\n")));
    writeText(cal / "later.ics", ics(event("later", "DTSTART:23000301T100000Z\r\n")));
    auto store = open();
    EXPECT_EQ(listed(*store, "1600-01-01T00:00:00Z", "2027-01-01T00:00:00Z"),
              std::vector<std::string>{"1650-03-01T10:00:00Z 1650-03-01T10:00:00Z old"});
    EXPECT_EQ(listed(*store, "2300-03-01T00:00:00Z", "2300-03-02T00:00:00Z"),
              std::vector<std::string>{"2300-03-01T10:00:00Z 2300-03-01T10:00:00Z later"});

    for (auto [start, line] : {std::pair{"0001-01-01T10:00:00Z", "DTSTART:00010101T100000Z"},
                               std::pair{"1700-03-01T10:00:00Z", "DTSTART:17000301T100000Z"},
                               std::pair{"9999-12-31T10:00:00Z", "DTSTART:99991231T100000Z"}}) {
        auto e = store->newEvent();
        e->setCalendar(store->defaultCalendarForNewEvents());
        e->setStartDate(utc(start));
        e->setEndDate(utc(start) + std::chrono::hours{1});
        store->saveEvent(*e);
        std::string text = readText(root / "local/calendar" / (*e->eventIdentifier() + ".ics"));
        EXPECT_NE(text.find(line), std::string::npos) << text;
        auto again = open()->eventWithIdentifier(*e->eventIdentifier());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(utcText(again->startDate()), utcText(utc(start)));
    }
    // An hour from 23:30 on the last day of 9999 ends in a year no item can hold.
    for (Instant start :
         {utc("9999-12-31T23:30:00Z"), utc("0001-01-01T10:00:00Z") - std::chrono::days{1}}) {
        auto e = store->newEvent();
        e->setCalendar(store->defaultCalendarForNewEvents());
        e->setStartDate(start);
        e->setEndDate(start + std::chrono::hours{1});
        try {
            store->saveEvent(*e);
            // Reached only when saveEvent() returns without throwing, so a silent success counts
            // as a failure.
            ADD_FAILURE() << utcText(start) << " saved";
        } catch (const StoreError& error) {
            EXPECT_STREQ(error.what(),
                         "Dates before the year 1 or after the year 9999 cannot be stored.");
        }
    }
    // Two items written by hand and three saved: the refused saves must leave no item behind.
    EXPECT_EQ(itemsIn(root / "local/calendar").size(), 5u);
}

TEST_F(VdirTest, EveryEventOfASharedFileIsShownAndChangedAlone) {
    fs::path file = collection("local/calendar") / "shared.ics";
    std::string second = event("second", "DTSTART:20261007T120000Z\r\nX-OTHER:kept\r\n");
    writeText(file, ics(event("first", kStart) + second));
    auto store = open();
    EXPECT_EQ(listed(*store, "2026-10-07T00:00:00Z", "2026-10-08T00:00:00Z"),
              (std::vector<std::string>{"2026-10-07T10:00:00Z 2026-10-07T11:00:00Z first",
                                        "2026-10-07T12:00:00Z 2026-10-07T12:00:00Z second"}));
    auto first = store->eventWithIdentifier("first");
    first->setTitle("changed");
    store->saveEvent(*first);
    // The neighbour must survive byte for byte, including the X-OTHER property.
    EXPECT_NE(readText(file).find(second), std::string::npos);
    // The event comes from a store opened just for this statement, so it reflects the saved file,
    // while the older store does the removal.
    store->removeEvent(*open()->eventWithIdentifier("first"));
    EXPECT_EQ(readText(file), ics(second));
    store->removeEvent(*open()->eventWithIdentifier("second"));
    // Removing the last event removes the file too, instead of leaving an empty calendar.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(VdirTest, AByteOrderMarkIsReadAndKept) {
    fs::path file = collection("local/calendar") / "bom.ics";
    writeText(file, "\xEF\xBB\xBF" + ics(event("bom", kStart)));
    auto store = open();
    auto e = store->eventWithIdentifier("bom");
    ASSERT_NE(e, nullptr);
    e->setLocation("here");
    store->saveEvent(*e);
    // The literal is split because B and E are hex digits: written in one piece, \xBF would
    // swallow the start of BEGIN.
    EXPECT_TRUE(readText(file).starts_with("\xEF\xBB\xBF"
                                           "BEGIN:VCALENDAR\r\n"));
    EXPECT_EQ(open()->eventWithIdentifier("bom")->location(), "here");
}

// Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
// store that opened one plainly would hang the test. The pipes must count as absent: the title
// falls back to the directory's name, there is no default calendar, and no events are listed.
TEST_F(VdirTest, NothingButPlainFilesIsRead) {
    fs::path cal = collection("local/calendar");
    for (const char* name : {"displayname", "color", "fifo.ics"})
        ASSERT_EQ(::mkfifo((cal / name).c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((root / "default").c_str(), 0600), 0);
    auto store = open();
    ASSERT_EQ(store->calendars().size(), 1u);
    EXPECT_EQ(store->calendars()[0]->title(), "calendar");
    EXPECT_EQ(store->defaultCalendarForNewEvents(), nullptr);
    EXPECT_TRUE(
        store->events(utc("2026-01-01T00:00:00Z"), utc("2027-01-01T00:00:00Z"), {}).empty());
}

TEST_F(VdirTest, AWriteClearsTemporariesAKilledWriterLeft) {
    fs::path cal = collection("local/calendar");
    writeText(cal / "a.ics", ics(event("a", kStart)));
    // The first is old and has a six-character ending, the second has such an ending but is fresh,
    // and the third is old with a four-character ending. Only the first may go.
    for (const char* name : {".a.ics.tmp-Ab12Cd", ".b.ics.tmp-Fresh1", ".c.ics.tmp-keep"})
        writeText(cal / name, "half");
    // The first entry leaves the access time alone; the second sets the modification time an hour
    // back.
    timespec old[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (cal / ".a.ics.tmp-Ab12Cd").c_str(), old, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (cal / ".c.ics.tmp-keep").c_str(), old, 0), 0);
    auto store = open();
    auto e = store->eventWithIdentifier("a");
    e->setTitle("b");
    // Saving into the collection is what triggers the clearing, so the checks have to follow it.
    store->saveEvent(*e);
    EXPECT_FALSE(fs::exists(cal / ".a.ics.tmp-Ab12Cd"));
    EXPECT_TRUE(fs::exists(cal / ".b.ics.tmp-Fresh1")); // a writer may still be busy with it
    EXPECT_TRUE(fs::exists(cal / ".c.ics.tmp-keep"));   // not a name this tool makes
}

} // namespace
} // namespace halvo::calendar::vdir::test
