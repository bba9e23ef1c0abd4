/*
 * Runs the create command through the harness against a fake store, then checks both the JSON line
 * it prints and the event left in the store. The fixture fixes the time zone, registers one
 * writable and one read-only calendar and makes the writable one the default. A test either calls
 * the harness directly, when title or start must be missing or odd, or goes through the helper
 * that supplies both. Successful answers are parsed into a record, while details the record does
 * not print, such as alarms, are read from the stored event.
 */
#include "Dates.h"
#include "fakes/harness.h"
#include "support/zone.h"

#include <gtest/gtest.h>

using namespace halvo::calendar;
using namespace halvo::calendar::fakes;
using halvo::test::ScopedZone;

namespace {

class CreateCommand : public testing::Test {
protected:
    // Members are built in order, so the zone is in force before the harness exists. Times given
    // without an offset are read in it: 2026-10-07T15:00 is expected back as
    // 2026-10-07T15:00:00+09:00.
    ScopedZone zone{"Asia/Tokyo"};
    Harness h;
    std::shared_ptr<FakeCalendar> work = h.store.addCalendar("W", "Work");
    // The false makes this calendar refuse changes, which the read-only failure case depends on.
    std::shared_ptr<FakeCalendar> holidays = h.store.addCalendar("HOL", "Holidays", false);

    // Without a default, a create that names no calendar fails with "no writable calendar found".
    CreateCommand() { h.store.defaultCalendar = work; }

    // Extra options go after the built-in ones, so a repeated option comes last and wins. One
    // all-day case relies on this to replace the 15:00 start with a bare date.
    Result create(std::vector<std::string> extra) {
        std::vector<std::string> options{"--title", "Standup", "--start", "2026-10-07T15:00"};
        options.insert(options.end(), extra.begin(), extra.end());
        return h.call("create", options);
    }

    nlohmann::json record(const Result& r) {
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a
        // failure the lookup of "event" yields a null value, so the caller's comparisons fail as
        // well instead of throwing.
        EXPECT_EQ(r.status, 0) << r.out;
        return nlohmann::json::parse(r.out)["event"];
    }

    const FakeEvent& saved() {
        // Fits tests that create exactly one event. Tests that create in a loop share one store,
        // which grows, so they read the last stored event themselves.
        EXPECT_EQ(h.store.stored.size(), 1u);
        return h.store.stored.back();
    }
};

} // namespace

TEST_F(CreateCommand, SavesEveryOptionAndAnswersWithTheRecord) {
    Result r =
        create({"--calendar", "work", "--end", "2026-10-07T15:15", "--location", "Room 1",
                "--notes", "daily", "--url", "https://example.com/a?b=c#d", "--alarm", "10"});
    // Keys come out in alphabetical order and slashes are escaped. The calendar was asked for as
    // "work" and is answered with its own title, "Work".
    EXPECT_EQ(r.out, "{\"event\":{\"allDay\":false,\"calendar\":\"Work\",\"calendarId\":\"W\","
                     "\"end\":\"2026-10-07T15:15:00+09:00\",\"id\":\"E1\","
                     "\"location\":\"Room 1\",\"notes\":\"daily\","
                     "\"start\":\"2026-10-07T15:00:00+09:00\",\"title\":\"Standup\","
                     "\"url\":\"https:\\/\\/example.com\\/a?b=c#d\"},\"ok\":true}\n");
    EXPECT_EQ(r.status, 0);
    // The alarm is not part of the printed record, so only the store can show it. ASSERT stops the
    // test before an empty list is indexed.
    ASSERT_EQ(saved().alarms.size(), 1u);
    // Minutes before the start become negative seconds: 10 * -60 = -600.
    EXPECT_EQ(saved().alarms[0].relativeOffset, -600);
}

TEST_F(CreateCommand, FailuresLeaveTheStoreAlone) {
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    // Cases with two faults fix the order of the checks: missing options come before an unknown
    // calendar, and the calendar before any date. A bare --end takes the word true as its value
    // and then fails as a date. "TRUE" does not switch on all-day, so its unreadable end is still
    // an error.
    const Case cases[] = {
        {{"--title", "x"}, "create needs --title and --start"},
        {{"--start", "2026-10-07", "--calendar", "Nope"}, "create needs --title and --start"},
        {{"--title", "x", "--start", "2026-10-07", "--calendar", "Nope"},
         "no writable calendar found"},
        // The calendar is tested before the start is read; the message names its own title.
        {{"--title", "x", "--start", "soon", "--calendar", "holidays"},
         "calendar 'Holidays' is read-only"},
        {{"--title", "x", "--start", "soon"}, dateError("soon")},
        {{"--title", "x", "--start", "2026-10-07", "--end", "later"}, dateError("later")},
        {{"--title", "x", "--start", "2026-10-07", "--all-day", "TRUE", "--end", "later"},
         dateError("later")},
        {{"--title", "x", "--start", "2026-10-07", "--end"}, dateError("true")},
    };
    for (const Case& c : cases) {
        Result r = h.call("create", c.options);
        EXPECT_EQ(r.out, errorObject(c.message));
        EXPECT_EQ(r.status, 1);
    }
    // The harness is shared by the whole loop, so this covers every case at once.
    EXPECT_EQ(h.store.writes, 0);
    EXPECT_TRUE(h.store.stored.empty());
}

TEST_F(CreateCommand, WithoutADefaultCalendarNothingIsWritable) {
    h.store.defaultCalendar = nullptr;
    // An empty calendar name counts as no name, so both forms fall back to the default. The
    // writable calendar "Work" is still registered but must not be picked in its place.
    for (auto calendar : {std::vector<std::string>{}, std::vector<std::string>{"--calendar", ""}}) {
        Result r = create(calendar);
        EXPECT_EQ(r.out, errorObject("no writable calendar found"));
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(h.store.writes, 0);
}

TEST_F(CreateCommand, StoreRefusalsAreReportedWithTheirDescription) {
    struct Case {
        std::vector<std::string> options;
        std::optional<std::string> refusal;
        std::string message;
    };
    // The first case passes on the text set as the refusal. The others set none and break a rule
    // on dates instead: no end at all, or an end of 14:00 before the 15:00 start.
    const Case cases[] = {
        {{}, "The disk is full.", "The disk is full."},
        // An all-day end that does not read reaches the store as no end at all.
        {{"--all-day", "--end", "later"}, std::nullopt, "No end date has been set."},
        {{"--end", "2026-10-07T14:00"},
         std::nullopt,
         "The start date must be before the end date."},
    };
    for (const Case& c : cases) {
        // Assigned in every round, so the refusal of the first case does not carry over into the
        // next ones.
        h.store.refuseSaves = c.refusal;
        Result r = create(c.options);
        EXPECT_EQ(r.out, errorObject(c.message));
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_TRUE(h.store.stored.empty());
}

TEST_F(CreateCommand, KindAndDefaultEnd) {
    struct Case {
        std::vector<std::string> options;
        bool allDay;
        const char* start;
        const char* end;
    };
    // Without --end, a timed event lasts one hour, 15:00 to 16:00, while an all-day event ends at
    // its own start. Only a bare --all-day or the exact word "true" makes the event all-day.
    const Case cases[] = {
        {{}, false, "2026-10-07T15:00:00+09:00", "2026-10-07T16:00:00+09:00"},
        {{"--all-day", "false"}, false, "2026-10-07T15:00:00+09:00", "2026-10-07T16:00:00+09:00"},
        {{"--all-day", "TRUE"}, false, "2026-10-07T15:00:00+09:00", "2026-10-07T16:00:00+09:00"},
        {{"--all-day"}, true, "2026-10-07T15:00:00+09:00", "2026-10-07T15:00:00+09:00"},
        {{"--all-day", "true", "--start", "2026-10-07", "--end", "2026-10-08"},
         true,
         "2026-10-07T00:00:00+09:00",
         "2026-10-08T00:00:00+09:00"},
    };
    for (const Case& c : cases) {
        auto event = record(create(c.options));
        EXPECT_EQ(event["allDay"], c.allDay) << c.options.size();
        EXPECT_EQ(event["start"], c.start);
        EXPECT_EQ(event["end"], c.end);
    }
}

TEST_F(CreateCommand, TitleIsTakenAsGiven) {
    // A bare --title does not swallow the option after it: it takes the word true, and --start is
    // still read. An empty title counts as given.
    EXPECT_EQ(record(h.call("create", {"--title", "--start", "2026-10-07"}))["title"], "true");
    EXPECT_EQ(record(h.call("create", {"--title", "", "--start", "2026-10-07"}))["title"], "");
}

TEST_F(CreateCommand, AlarmOnlyForAWholeFiniteNumber) {
    struct Case {
        const char* alarm;
        std::optional<double> offset;
    };
    // The offset is the number times -60, so 1.5 gives -90 and -10 gives 600, after the start.
    // Hexadecimal is read too: 0x1p3 is 8 and gives -480. Blanks, trailing text and a decimal
    // comma rule the value out. 1e400 is beyond a double, and 1e307 fits but overflows once
    // multiplied by 60.
    const Case cases[] = {
        {"15", -900},  {"1.5", -90},      {".5", -30},     {"-10", 600},  {"0", 0},
        {"1e1", -600}, {"+3", -180},      {"0x1p3", -480}, {"abc", {}},   {" 15", {}},
        {"\t15", {}},  {"15 ", {}},       {"15min", {}},   {"1,5", {}},   {"", {}},
        {"inf", {}},   {"-infinity", {}}, {"nan", {}},     {"1e400", {}}, {"1e307", {}},
    };
    for (const Case& c : cases) {
        // Called for its status check alone: an unusable alarm is dropped and the event is still
        // created.
        record(create({"--alarm", c.alarm}));
        const auto& alarms = h.store.stored.back().alarms;
        if (c.offset) {
            ASSERT_EQ(alarms.size(), 1u) << c.alarm;
            EXPECT_EQ(alarms[0].relativeOffset, *c.offset) << c.alarm;
        } else {
            EXPECT_TRUE(alarms.empty()) << c.alarm;
        }
    }
}

TEST_F(CreateCommand, UrlOnlyWhenItParses) {
    struct Case {
        const char* url;
        std::optional<std::string> kept;
    };
    // A relative reference counts as a URL. Text that does not parse, the empty string included,
    // leaves the event without one and does not fail the command.
    const Case cases[] = {
        {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
        {"mailto:ann@example.com", "mailto:ann@example.com"},
        {"notes/agenda.txt", "notes/agenda.txt"},
        {"has space", std::nullopt},
        {"http://[::1", std::nullopt},
        {"100%", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        record(create({"--url", c.url}));
        EXPECT_EQ(h.store.stored.back().url_, c.kept) << c.url;
    }
}

TEST_F(CreateCommand, EmptyLocationAndNotesAreSet) {
    record(create({"--location", "", "--notes", ""}));
    // Unlike an empty --url, an empty location or note is stored as empty text.
    EXPECT_EQ(saved().location_, "");
    EXPECT_EQ(saved().notes_, "");
}
