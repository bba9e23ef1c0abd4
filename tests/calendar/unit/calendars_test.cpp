/*
 * Checks the JSON that the calendars command prints from the fake store, and that each command
 * touching calendars is stopped by a denied permission before it writes anything.
 */
#include "fakes/harness.h"

#include <gtest/gtest.h>

using namespace halvo::calendar;
using namespace halvo::calendar::fakes;

TEST(CalendarsCommand, ListsEveryCalendarInStoreOrder) {
    Harness h;
    EXPECT_EQ(h.call("calendars", {}).out, "{\"calendars\":[],\"ok\":true}\n");

    // Components scale to 0..255 and are cut, not rounded: 0.5 gives 127.5 and so 7F, which makes
    // #FF7F00. The fourth component does not appear in the output, and a calendar without a color
    // prints an empty string.
    h.store.addCalendar("b", "Work")->color = std::vector{1.0, 0.5, 0.0, 1.0};
    // Has the same title as the first calendar and a lower id, so the expected output would change
    // if the list were sorted or merged by title.
    h.store.addCalendar("a", "Work");
    h.store.addCalendar("c", "Holidays", false)->source = "Subscribed";
    Result r = h.call("calendars", {"--foo", "bar"});
    EXPECT_EQ(r.out, "{\"calendars\":["
                     "{\"allowsModifications\":true,\"color\":\"#FF7F00\",\"id\":\"b\","
                     "\"source\":\"Local\",\"title\":\"Work\"},"
                     "{\"allowsModifications\":true,\"color\":\"\",\"id\":\"a\","
                     "\"source\":\"Local\",\"title\":\"Work\"},"
                     "{\"allowsModifications\":false,\"color\":\"\",\"id\":\"c\","
                     "\"source\":\"Subscribed\",\"title\":\"Holidays\"}],\"ok\":true}\n");
    EXPECT_EQ(r.status, 0);
}

TEST(CalendarCommands, AccessComesBeforeEverythingElse) {
    for (const char* command : {"calendars", "events", "create", "update", "delete"}) {
        Harness h;
        h.opener.status = AccessState::Denied;
        auto work = h.store.addCalendar("W", "Work");
        h.store.defaultCalendar = work;
        // One set of flags serves all five commands, so a refusal cannot be put down to a missing
        // title, start or id. The writes counter confirms that nothing was saved or removed.
        Result r = h.call(command, {"--id", "E1", "--title", "x", "--start", "2026-10-07"});
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.out.find("Calendar access is denied."), std::string::npos) << r.out;
        EXPECT_EQ(h.store.writes, 0);
    }
}
