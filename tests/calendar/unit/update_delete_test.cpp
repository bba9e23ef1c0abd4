/*
 * Runs the update and delete commands on one stored event and checks the printed answer against
 * what the store holds afterwards. The fixture puts the event in place before each test, and the
 * helpers address it by the identifier E1. Tests of failures take a snapshot of the event's record
 * first and compare it at the end, which shows that a rejected command left no partial change
 * behind.
 */
#include "Dates.h"
#include "Records.h"
#include "fakes/harness.h"
#include "support/zone.h"

#include <gtest/gtest.h>

using namespace halvo::calendar;
using namespace halvo::calendar::fakes;
using halvo::test::ScopedZone;

namespace {

class EventChange : public testing::Test {
protected:
    ScopedZone zone{"UTC"};
    Harness h;
    std::shared_ptr<FakeCalendar> work = h.store.addCalendar("W", "Work");

    // The tests rely on this being the first event added, which the store names E1. It runs from
    // 09:00 to 09:30 and has a location, so clearing or keeping that field can be seen.
    EventChange() {
        FakeEvent& e = h.store.addEvent("Standup", parseDate("2026-10-07T09:00"),
                                        parseDate("2026-10-07T09:30"), work);
        e.location_ = "Room 1";
    }

    // Looks the event up anew on each call and dereferences the result unchecked, so it may be
    // used only while E1 is in the store.
    FakeEvent& stored() { return *h.store.find("E1"); }

    Result update(std::vector<std::string> extra) {
        // The list was taken by value, so the caller's options are not changed by this insertion.
        extra.insert(extra.begin(), {"--id", "E1"});
        return h.call("update", extra);
    }

    // The stored event as a record, to tell whether anything changed.
    std::string snapshot() {
        IsoFormatter isoOut;
        // Covers only what the record prints. An empty location and a missing one look the same
        // here, so such a difference has to be checked on the stored event.
        return serialize(eventJSON(stored(), isoOut));
    }
};

} // namespace

TEST_F(EventChange, LookupFailures) {
    std::string before = snapshot();
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    // A missing --id is looked up as an empty one, and a bare --id as the word true. Identifiers
    // compare exactly, so "e1" does not find E1.
    const Case cases[] = {
        {{}, "no event with id ''"},
        {{"--title", "x"}, "no event with id ''"},
        {{"--id", ""}, "no event with id ''"},
        {{"--id"}, "no event with id 'true'"},
        {{"--id", "e1"}, "no event with id 'e1'"},
    };
    // Both commands must give the same message for each case, so the lookup comes before anything
    // specific to either.
    for (const char* command : {"update", "delete"}) {
        for (const Case& c : cases) {
            Result r = h.call(command, c.options);
            EXPECT_EQ(r.out, errorObject(c.message));
            EXPECT_EQ(r.status, 1);
        }
    }
    EXPECT_EQ(h.store.writes, 0);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(EventChange, UpdateDateFailuresSaveNothing) {
    std::string before = snapshot();
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    // The start is read before the end whatever the order of the options, so "soon" is reported
    // over "later". A valid title or note goes along with a bad date, so a half-applied update
    // would show in the snapshot.
    const Case cases[] = {
        {{"--title", "Renamed", "--start", "soon"}, dateError("soon")},
        {{"--end", "later", "--start", "soon"}, dateError("soon")},
        {{"--notes", "x", "--end", "later"}, dateError("later")},
    };
    for (const Case& c : cases) {
        Result r = update(c.options);
        EXPECT_EQ(r.out, errorObject(c.message));
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(h.store.writes, 0);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(EventChange, UpdateAppliesTheGivenFieldsOnly) {
    // An empty --location clears the field. Update takes no notice of --all-day or --calendar: the
    // event stays timed and in "Work", and the unknown name "Other" is no error.
    Result r = update({"--title", "Retro", "--notes", "bring cake", "--location", "", "--all-day",
                       "--calendar", "Other"});
    EXPECT_EQ(r.out, "{\"event\":{\"allDay\":false,\"calendar\":\"Work\",\"calendarId\":\"W\","
                     "\"end\":\"2026-10-07T09:30:00Z\",\"id\":\"E1\",\"notes\":\"bring cake\","
                     "\"start\":\"2026-10-07T09:00:00Z\",\"title\":\"Retro\"},\"ok\":true}\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(stored().title_, "Retro");
    // The key is gone from the printed record, but the stored event keeps the location as empty
    // text.
    EXPECT_EQ(stored().location_, "");
    EXPECT_FALSE(stored().allDay);
}

TEST_F(EventChange, UpdateRepairsAnEndBeforeTheStart) {
    struct Case {
        std::vector<std::string> options;
        const char* start;
        const char* end;
    };
    // An end earlier than the start is moved to one hour after it: an end of 08:00 against a start
    // of 09:00 becomes 10:00, and a start moved to 12:00 past the old end gives 13:00. An end
    // equal to the start is left alone. Moving the start to 08:00 keeps the end at 09:30, so the
    // old length is not preserved.
    const Case cases[] = {
        {{}, "2026-10-07T09:00:00Z", "2026-10-07T09:30:00Z"},
        {{"--end", "2026-10-07T08:00"}, "2026-10-07T09:00:00Z", "2026-10-07T10:00:00Z"},
        {{"--end", "2026-10-07T09:00"}, "2026-10-07T09:00:00Z", "2026-10-07T09:00:00Z"},
        {{"--start", "2026-10-07T12:00"}, "2026-10-07T12:00:00Z", "2026-10-07T13:00:00Z"},
        {{"--start", "2026-10-07T08:00"}, "2026-10-07T08:00:00Z", "2026-10-07T09:30:00Z"},
        {{"--start", "2026-10-07T12:00", "--end", "2026-10-07T12:10"},
         "2026-10-07T12:00:00Z",
         "2026-10-07T12:10:00Z"},
    };
    for (const Case& c : cases) {
        // Each round changes the same stored event, so its dates are set back first.
        stored().start = parseDate("2026-10-07T09:00");
        stored().end = parseDate("2026-10-07T09:30");
        Result r = update(c.options);
        // Stops here on failure, since the error answer has no event to compare.
        ASSERT_EQ(r.status, 0) << r.out;
        auto event = nlohmann::json::parse(r.out)["event"];
        EXPECT_EQ(event["start"], c.start);
        EXPECT_EQ(event["end"], c.end) << (c.options.empty() ? "" : c.options[1]);
        // The answer must match what was stored, repaired end included.
        EXPECT_EQ(snapshot(), serialize(event));
    }
}

TEST_F(EventChange, UpdateRepairsAStoredEventWithoutDateOptions) {
    // The repair looks at the resulting dates, not at the options: with none given, the end of
    // 08:00 still becomes 10:00, an hour after the 09:00 start.
    stored().end = parseDate("2026-10-07T08:00");
    auto event = nlohmann::json::parse(update({}).out)["event"];
    EXPECT_EQ(event["end"], "2026-10-07T10:00:00Z");
}

TEST_F(EventChange, StoreRefusalsTravelUp) {
    std::string before = snapshot();
    // Saving and removing are refused by separate settings, so each command shows its own message.
    h.store.refuseSaves = "The calendar is being synchronised.";
    Result r = update({"--title", "x"});
    EXPECT_EQ(r.out, errorObject("The calendar is being synchronised."));
    EXPECT_EQ(r.status, 1);

    h.store.refuseRemovals = "The event is locked.";
    r = h.call("delete", {"--id", "E1"});
    EXPECT_EQ(r.out, errorObject("The event is locked."));
    EXPECT_EQ(r.status, 1);
    // One check covers both refusals: the title is still the old one and the event still exists.
    EXPECT_EQ(snapshot(), before);
}

TEST_F(EventChange, DeletePrintsTheRemovedRecord) {
    stored().recurring = true;
    // Delete ignores options it has no use for, and the answer shows the stored title.
    Result r = h.call("delete", {"--id", "E1", "--title", "ignored"});
    EXPECT_EQ(r.out, "{\"deleted\":{\"allDay\":false,\"calendar\":\"Work\",\"calendarId\":\"W\","
                     "\"end\":\"2026-10-07T09:30:00Z\",\"id\":\"E1\",\"location\":\"Room 1\","
                     "\"recurring\":true,\"start\":\"2026-10-07T09:00:00Z\","
                     "\"title\":\"Standup\"},\"ok\":true}\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(h.store.stored.empty());

    // Deleting again is an error, not a silent success.
    r = h.call("delete", {"--id", "E1"});
    EXPECT_EQ(r.out, errorObject("no event with id 'E1'"));
    EXPECT_EQ(r.status, 1);
}
