/*
 * Checks the JSON records for calendars and events by building fakes and passing them straight to
 * calendarJSON and eventJSON, with no command in between. Most results go through serialize and
 * are compared as whole strings, which fixes the set of keys, their order and the escaping at
 * once. Event dates pass through the fixture's formatter under a fixed time zone.
 */
#include "Dates.h"
#include "Records.h"
#include "fakes/fake_store.h"
#include "support/zone.h"

#include <gtest/gtest.h>
#include <limits>

using namespace halvo::calendar;
using namespace halvo::calendar::fakes;
using halvo::test::ScopedZone;

TEST(CalendarRecord, ColourTakesThreeTruncatedComponents) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<std::vector<double>> components;
        const char* color;
    };
    // Each of the first three components is multiplied by 255 and cut, not rounded: 0.5 gives
    // 127.5, so 127, which is 7F, and 0.999 gives 254.7, so FE. A fourth component is ignored, and
    // fewer than three give an empty string. Values outside 0 to 1 are held at the nearer end,
    // infinities included, and NaN becomes 00.
    const Case cases[] = {
        {std::vector{1.0, 0.5, 0.0, 1.0}, "#FF7F00"},
        {std::vector{0.2, 0.6, 0.86, 1.0}, "#3399DB"},
        {std::vector{0.999, 1.0, 0.05}, "#FEFF0C"},
        {std::vector{0.5, 1.0}, ""}, // grey: white level and alpha
        {std::vector<double>{}, ""},
        {std::nullopt, ""},
        // Extended colour spaces reach outside 0..1; the digits stay two.
        {std::vector{1.2, -0.1, 2.0, 1.0}, "#FF00FF"},
        {std::vector{nan, inf, -inf, 1.0}, "#00FF00"},
    };
    for (const Case& c : cases) {
        FakeCalendar calendar("id", "Work");
        calendar.color = c.components;
        // 99 marks the case without components in the failure text.
        EXPECT_EQ(calendarJSON(calendar)["color"], c.color)
            << (c.components ? c.components->size() : 99);
    }
}

TEST(CalendarRecord, HasExactlyItsFiveMembers) {
    FakeCalendar calendar("cal/1", "Feiertage", false);
    // A missing source is printed as an empty string; the key stays.
    calendar.source = std::nullopt;
    calendar.color = std::vector{0.0, 0.0, 0.0, 1.0};
    EXPECT_EQ(serialize(calendarJSON(calendar)),
              "{\"allowsModifications\":false,\"color\":\"#000000\",\"id\":\"cal\\/1\","
              "\"source\":\"\",\"title\":\"Feiertage\"}");
}

class EventRecord : public testing::Test {
protected:
    // Declared before the formatter, so the zone is already set when the formatter is built.
    ScopedZone zone{"Asia/Tokyo"};
    IsoFormatter isoOut;
    std::shared_ptr<FakeCalendar> work = std::make_shared<FakeCalendar>("W1", "Work");

    FakeEvent plain() {
        FakeEvent e;
        e.id = "E7";
        e.title_ = "Standup";
        // 06:00 UTC is 15:00 in Tokyo, so the expected text also proves the conversion.
        e.start = parseDate("2026-10-07T06:00:00Z");
        e.end = parseDate("2026-10-07T06:30:00Z");
        e.calendar_ = work;
        return e;
    }
};

TEST_F(EventRecord, PlainEventHasTheSevenKeysOnly) {
    EXPECT_EQ(serialize(eventJSON(plain(), isoOut)),
              "{\"allDay\":false,\"calendar\":\"Work\",\"calendarId\":\"W1\","
              "\"end\":\"2026-10-07T15:30:00+09:00\",\"id\":\"E7\","
              "\"start\":\"2026-10-07T15:00:00+09:00\",\"title\":\"Standup\"}");

    FakeEvent bare; // never saved, no title, no calendar
    // A date without a time is midnight in the local zone, hence 00:00:00+09:00.
    bare.start = bare.end = parseDate("2026-10-07");
    bare.allDay = true;
    bare.location_ = "";
    bare.notes_ = "";
    // An empty attendee list drops its key just as empty location and notes do, while id, title
    // and both calendar keys stay as empty strings.
    bare.attendees_ = std::vector<Attendee>{};
    EXPECT_EQ(serialize(eventJSON(bare, isoOut)),
              "{\"allDay\":true,\"calendar\":\"\",\"calendarId\":\"\","
              "\"end\":\"2026-10-07T00:00:00+09:00\",\"id\":\"\","
              "\"start\":\"2026-10-07T00:00:00+09:00\",\"title\":\"\"}");
}

TEST_F(EventRecord, OptionalKeysFollowWhatTheEventHas) {
    // A location of one blank is not empty and is kept, and an empty URL keeps its key. An
    // attendee is shown by name, or by URL if there is no name. An empty name still counts as a
    // name, so the third entry is "" and not its address.
    FakeEvent e = plain();
    e.location_ = " ";
    e.notes_ = "bring \"slides\"";
    e.url_ = "";
    e.attendees_ = std::vector<Attendee>{
        {"Ann", "mailto:ann@example.com"},
        {std::nullopt, "mailto:bo@example.com"},
        {"", "mailto:cy@example.com"},
        {std::nullopt, std::nullopt},
    };
    e.recurring = true;
    EXPECT_EQ(serialize(eventJSON(e, isoOut)),
              "{\"allDay\":false,\"attendees\":[\"Ann\",\"mailto:bo@example.com\",\"\",\"\"],"
              "\"calendar\":\"Work\",\"calendarId\":\"W1\",\"end\":\"2026-10-07T15:30:00+09:00\","
              "\"id\":\"E7\",\"location\":\" \",\"notes\":\"bring \\\"slides\\\"\","
              "\"recurring\":true,\"start\":\"2026-10-07T15:00:00+09:00\",\"title\":\"Standup\","
              "\"url\":\"\"}");
}
