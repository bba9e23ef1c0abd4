// Calendar dates, wall-clock times in the process's local zone, and the
// iCalendar date-time values of items on the store's whole-second time line.
#pragma once

#include "store/EventStore.h"

#include <ctime>
#include <libical/ical.h>
#include <string>

namespace halvo::calendar::vdir {

struct Date {
    int year = 1970, month = 1, day = 1;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long long dayNumber(Date d);
Date dateOfDay(long long day);
Date addDays(Date d, long long days);

// The local time of a wall-clock moment on a date (the process's zone).
std::time_t localTime(Date d, int hour, int minute, int second);
Date localDate(std::time_t t);

// Instants on the store's whole-second time line.
Instant instantOf(std::time_t t);
std::time_t secondsOf(Instant i);

// How a date-time value is anchored to the time line.
struct TimeForm {
    enum Kind { Utc, Zoned, Floating, Day } kind = Floating;
    icaltimezone* zone = nullptr;
    std::string tzid;
};

// How property `p` anchors its value `t`; a TZID names a zone that the item
// (`root`) defines before a built-in one.
TimeForm formOf(icalproperty* p, icaltimetype t, icalcomponent* root);

Date dateOf(icaltimetype t);

// libical's own conversions to and from time_t count leap years wrongly
// outside 1901..2099; these are exact for every year.
std::time_t utcSeconds(icaltimetype t);
icaltimetype utcTime(std::time_t t);

// The instant a value in the given form names, and the value that names `t`.
std::time_t secondsAt(icaltimetype t, const TimeForm& form);
icaltimetype valueAt(std::time_t t, const TimeForm& form);

// Seconds of a wall-clock reading counted as if it were UTC: the time line on
// which libical steps a zone-less series.
long long wallSeconds(icaltimetype t);
icaltimetype wallValue(long long seconds, bool isDate);

} // namespace halvo::calendar::vdir
