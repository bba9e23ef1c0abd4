// Calendar dates and wall-clock times in the process's local zone.
#pragma once

#include <ctime>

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

} // namespace halvo::calendar::vdir
