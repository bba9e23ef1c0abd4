/*
 * Runs the events command over a fake store with two calendars and checks which events it lists,
 * in what order and how many. Tests fill one fixed day with short events, ask for exactly that day
 * and mostly compare just the titles in output order. The checks follow the command's path:
 * options and dates are read, the calendar is resolved, the store is queried, and the matches are
 * sorted, counted and capped.
 */
#include "Dates.h"
#include "fakes/harness.h"
#include "support/zone.h"

#include <gtest/gtest.h>

using namespace halvo::calendar;
using namespace halvo::calendar::fakes;
using halvo::test::ScopedZone;
using namespace std::chrono;

namespace {

const char* kDay = "2026-10-07T00:00:00Z";
const char* kNextDay = "2026-10-08T00:00:00Z";

class EventsCommand : public testing::Test {
protected:
    ScopedZone zone{"UTC"};
    Harness h;
    std::shared_ptr<FakeCalendar> work = h.store.addCalendar("W", "Work");
    std::shared_ptr<FakeCalendar> home = h.store.addCalendar("H", "Home");

    // The hour counts from midnight UTC, so 12 gives an event from 12:00 to 12:30. The returned
    // reference is to the stored event, which lets a test set notes or a location in the same
    // statement.
    FakeEvent& add(const std::string& title, int hour, std::shared_ptr<FakeCalendar> calendar) {
        Instant start = parseDate(kDay) + hours{hour};
        return h.store.addEvent(title, start, start + minutes{30}, std::move(calendar));
    }

    Result list(std::vector<std::string> extra = {}) {
        std::vector<std::string> options{"--from", kDay, "--to", kNextDay};
        options.insert(options.end(), extra.begin(), extra.end());
        return h.call("events", options);
    }

    // The titles of the listed events, in output order.
    static std::vector<std::string> titles(const Result& r) {
        std::vector<std::string> out;
        // Kept in a named variable because looping over a member of a temporary would leave the
        // loop with a dangling reference.
        auto answer = nlohmann::json::parse(r.out);
        for (const auto& e : answer["events"])
            out.push_back(e["title"]);
        return out;
    }
};

} // namespace

TEST_F(EventsCommand, FailuresInTheirOrder) {
    add("Lunch", 12, work);
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    // These cases fix the order of the checks: both options present, then the start date, then the
    // end date, then the calendar. With "soon" and "later" only "soon" is reported, and a bad date
    // hides an unknown calendar. The query "Lunch" matches the stored event, so ignoring the
    // unknown calendar would list it rather than fail.
    const Case cases[] = {
        {{}, "events needs --from and --to"},
        {{"--from", kDay}, "events needs --from and --to"},
        {{"--to", kNextDay, "--query", "x"}, "events needs --from and --to"},
        {{"--from", "soon", "--to", "later"}, dateError("soon")},
        {{"--from", kDay, "--to"}, dateError("true")},
        {{"--from", kDay, "--to", kNextDay, "--calendar", "Nope", "--query", "Lunch"},
         "no calendar named 'Nope'"},
        {{"--from", "bad", "--to", kNextDay, "--calendar", "Nope"}, dateError("bad")},
    };
    for (const Case& c : cases) {
        Result r = h.call("events", c.options);
        EXPECT_EQ(r.out, errorObject(c.message));
        EXPECT_EQ(r.status, 1);
    }
    // Each failure must come before the store is searched.
    EXPECT_EQ(h.store.rangeQueries, 0);
}

TEST_F(EventsCommand, EmptyRange) {
    Result r = list();
    EXPECT_EQ(r.out, "{\"count\":0,\"events\":[],\"ok\":true}\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(EventsCommand, SortsByStartKeepingStoreOrderForEqualStarts) {
    // Enough ties that an unstable sort would show.
    std::vector<std::string> expected{"Early"};
    // The latest event is stored first and the earliest in the middle of the ties, so store order
    // alone cannot give the expected list.
    add("Late", 18, work);
    for (int i = 0; i < 40; ++i) {
        std::string title = "Tie " + std::to_string(i);
        // Ties alternate between the calendars, so a listing grouped by calendar would break their
        // order.
        add(title, 9, i % 2 ? work : home);
        expected.push_back(title);
        if (i == 20) add("Early", 7, work);
    }
    expected.push_back("Late");
    Result r = list();
    EXPECT_EQ(titles(r), expected);
    // 40 ties plus "Early" and "Late".
    EXPECT_EQ(nlohmann::json::parse(r.out)["count"], 42);
}

TEST_F(EventsCommand, CapsTheRecordsButCountsEveryMatch) {
    // Stored latest first, so the cap must come after the sort.
    for (int i = 500; i >= 0; --i) {
        // Minute 500 is 08:20, so all 501 events lie within the day asked for.
        Instant start = parseDate(kDay) + minutes{i};
        h.store.addEvent("Slot " + std::to_string(i), start, start + minutes{1}, work);
    }
    auto out = nlohmann::json::parse(list().out);
    // The count is taken before the cap: 501 events match, 500 are listed, and the one left out is
    // the latest, "Slot 500".
    EXPECT_EQ(out["count"], 501);
    ASSERT_EQ(out["events"].size(), 500u);
    EXPECT_EQ(out["events"].front()["title"], "Slot 0");
    EXPECT_EQ(out["events"].back()["title"], "Slot 499");
}

TEST_F(EventsCommand, QueryLooksAtTitleLocationAndNotesIgnoringCase) {
    add("team LUNCH", 12, work);
    add("Review", 14, work).notes_ = "after lunch";
    add("Walk", 15, work).location_ = "Lunch park";
    add("Planning", 16, work).notes_ = "is true";
    add("Caf\u00e9 chat", 17, work);
    add("Cafeteria", 18, home);
    struct Case {
        std::vector<std::string> query;
        std::vector<std::string> titles;
    };
    // Results follow the start hours given above. An empty query lists everything, although
    // containsCanonically finds no empty part, so the command has to treat that case apart. The
    // accented query is upper case and decomposed yet finds the composed title, while plain "cafe"
    // finds only "Cafeteria".
    const Case cases[] = {
        {{"--query", "Lunch"}, {"team LUNCH", "Review", "Walk"}},
        {{"--query", "LUNCH"}, {"team LUNCH", "Review", "Walk"}},
        {{"--query", "work"}, {}}, // the calendar's title is not searched
        {{"--query", ""},
         {"team LUNCH", "Review", "Walk", "Planning", "Caf\u00e9 chat", "Cafeteria"}},
        {{"--query"}, {"Planning"}}, // bare: the word true
        {{"--query", "CAFE\u0301"}, {"Caf\u00e9 chat"}},
        {{"--query", "cafe"}, {"Cafeteria"}},
    };
    for (const Case& c : cases) {
        Result r = list(c.query);
        EXPECT_EQ(titles(r), c.titles) << c.query.back();
        EXPECT_EQ(nlohmann::json::parse(r.out)["count"], c.titles.size());
    }
}

TEST_F(EventsCommand, CalendarNarrowsTheListing) {
    add("Job", 9, work);
    add("Chores", 10, home);
    // The default is the calendar that is not first in the store, so falling back to it can be
    // told from taking the first one.
    h.store.defaultCalendar = home;
    EXPECT_EQ(titles(list({"--calendar", "W"})), std::vector<std::string>{"Job"});
    EXPECT_EQ(titles(list({"--calendar", "HOME"})), std::vector<std::string>{"Chores"});
    // An empty name narrows to the default calendar, whereas leaving the option out lists all
    // calendars.
    EXPECT_EQ(titles(list({"--calendar", ""})), std::vector<std::string>{"Chores"});
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(titles(list()), (std::vector<std::string>{"Job", "Chores"}));
}

TEST_F(EventsCommand, RecordsCarryTheirDates) {
    add("Lunch", 12, work);
    // The event has no location, notes or URL, and their keys are left out rather than printed
    // empty.
    EXPECT_EQ(list().out,
              "{\"count\":1,\"events\":[{\"allDay\":false,\"calendar\":\"Work\","
              "\"calendarId\":\"W\",\"end\":\"2026-10-07T12:30:00Z\",\"id\":\"E1\","
              "\"start\":\"2026-10-07T12:00:00Z\",\"title\":\"Lunch\"}],\"ok\":true}\n");
}
