// Which recurrence rules and time-zone definitions the store expands: those
// libical can expand in bounded time, whatever other programs wrote.
#pragma once

#include <libical/ical.h>

namespace halvo::calendar::vdir {

// A time-zone definition libical can expand in bounded time: few parts, few
// extra dates, and yearly rules that change the offset a few times a year.
bool zoneBounded(icalcomponent* zone);

// The event's rules are all ones the store can expand in bounded time.
bool rulesBounded(icalcomponent* ev);

} // namespace halvo::calendar::vdir
