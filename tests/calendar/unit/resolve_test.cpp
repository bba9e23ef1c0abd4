/*
 * Checks how resolveCalendar turns an optional name into one of a fake store's calendars: no name
 * or an empty one gives the default, otherwise an exact identifier is tried before a title
 * compared without regard to case, and no match gives null.
 */
#include "Resolve.h"
#include "fakes/fake_store.h"

#include <gtest/gtest.h>

using namespace halvo::calendar;
using namespace halvo::calendar::fakes;

TEST(ResolveCalendar, IdentifierThenTitleThenNothing) {
    FakeStore store;
    auto work = store.addCalendar("cal-1", "Work");
    auto named = store.addCalendar("Work", "Home"); // identifier equal to the other's title
    auto team = store.addCalendar("cal-3", "Team");
    store.addCalendar("cal-4", "TEAM");
    // Read-only, yet still found: the lookup does not judge whether a calendar can be written to.
    auto holidays = store.addCalendar("cal-5", "Holidays", false);
    store.defaultCalendar = team;

    struct Case {
        std::optional<std::string> name;
        std::shared_ptr<FakeCalendar> expected;
    };
    const Case cases[] = {
        {std::nullopt, team},   {"", team},
        {"Work", named}, // the identifier wins over the earlier title
        {"cal-1", work},        {"HOME", named},
        {"team", team}, // first of two titles that differ only in case
        {"holidays", holidays}, {"Work ", nullptr},
        {"Wor", nullptr},       {"CAL-1", nullptr}, // identifiers compare exactly
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolveCalendar(store, c.name), c.expected) << c.name.value_or("(none)");
}

TEST(ResolveCalendar, NoDefaultCalendarGivesNone) {
    FakeStore store;
    // A calendar exists but is not the default, so the lookup must not fall back to it.
    store.addCalendar("cal-1", "Work");
    EXPECT_EQ(resolveCalendar(store, std::nullopt), nullptr);
    EXPECT_EQ(resolveCalendar(store, ""), nullptr);
}
