/*
 * Converts between calendar dates, iCalendar values and seconds since 1970. Two day-count
 * functions carry the UTC arithmetic, while local times go through mktime and localtime_r. For an
 * item's value, the form is worked out first from its property, and that form then picks the
 * conversion in both directions, so a value must be read and written with the same one.
 */
#include "store/vdir/Time.h"

#include "store/vdir/Zones.h"

namespace halvo::calendar::vdir {

// Years start in March here, which puts the leap day last. 1970-01-01 counts as year 1969, month
// 10: era 4, year 369 of it, day 306, giving 584388 + 135080 - 719468 = 0.
long long dayNumber(Date d) {
    // Days from civil: exact for every Gregorian date, no time zone involved.
    long long y = d.year - (d.month <= 2 ? 1 : 0);
    // Division truncates toward zero, so negative years are shifted to round down: year -1 gives
    // era -1, keeping yoe within 0..399.
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long mp = (d.month + 9) % 12;
    long long doy = (153 * mp + 2) / 5 + d.day - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Date dateOfDay(long long z) {
    z += 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // Months 10 and 11 of the March-based year are January and February, which belong to the next
    // calendar year.
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    return {year, month, day};
}

Date addDays(Date d, long long days) {
    return dateOfDay(dayNumber(d) + days);
}

std::time_t localTime(Date d, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

Date localDate(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

Instant instantOf(std::time_t t) {
    return Instant{std::chrono::seconds{t}};
}

std::time_t secondsOf(Instant i) {
    // Rounds down before 1970 too: half a second before the epoch gives -1, not 0.
    return static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(i.time_since_epoch()).count());
}

TimeForm formOf(icalproperty* p, icaltimetype t, icalcomponent* root) {
    TimeForm form;
    // Tested first, so a date without a time stays a Day even if its property carries a TZID.
    if (t.is_date) {
        form.kind = TimeForm::Day;
    } else if (icaltime_is_utc(t)) {
        form.kind = TimeForm::Utc;
    } else if (icalparameter* param = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER)) {
        const char* tzid = icalparameter_get_tzid(param);
        icaltimezone* zone = tzid ? definedZone(root, tzid) : nullptr;
        if (!zone && tzid) zone = builtinZone(tzid);
        // A zone nobody can resolve reads as local time, like a floating one.
        if (zone) form = {TimeForm::Zoned, zone, tzid};
    }
    return form;
}

Date dateOf(icaltimetype t) {
    return {t.year, t.month, t.day};
}

std::time_t utcSeconds(icaltimetype t) {
    long long s = dayNumber(dateOf(t)) * 86400;
    if (!t.is_date) s += t.hour * 3600LL + t.minute * 60LL + t.second;
    return static_cast<std::time_t>(s);
}

icaltimetype utcTime(std::time_t t) {
    long long days = t / 86400, rest = t % 86400;
    // Before 1970 the remainder is negative, so a day is borrowed: -1 becomes day -1 and 86399
    // seconds, 1969-12-31 23:59:59.
    if (rest < 0) rest += 86400, --days;
    Date d = dateOfDay(days);
    icaltimetype v = icaltime_null_time();
    v.year = d.year, v.month = d.month, v.day = d.day;
    v.hour = static_cast<int>(rest / 3600), v.minute = static_cast<int>(rest / 60 % 60);
    v.second = static_cast<int>(rest % 60);
    v.zone = icaltimezone_get_utc_timezone();
    return v;
}

std::time_t secondsAt(icaltimetype t, const TimeForm& form) {
    switch (form.kind) {
    case TimeForm::Day:
        // An all-day value begins at local midnight, not at midnight UTC.
        return localTime(dateOf(t), 0, 0, 0);
    case TimeForm::Utc:
        return utcSeconds(t);
    case TimeForm::Zoned:
        t.zone = nullptr;
        // Rewrites t in place; it is this function's own copy, so the caller's value stays as it
        // was.
        icaltimezone_convert_time(&t, form.zone, icaltimezone_get_utc_timezone());
        return utcSeconds(t);
    case TimeForm::Floating:
        break;
    }
    return localTime(dateOf(t), t.hour, t.minute, t.second);
}

icaltimetype valueAt(std::time_t t, const TimeForm& form) {
    icaltimetype v = icaltime_null_time();
    switch (form.kind) {
    case TimeForm::Day: {
        Date d = localDate(t);
        v = icaltime_null_date();
        v.year = d.year, v.month = d.month, v.day = d.day;
        break;
    }
    case TimeForm::Utc:
        v = utcTime(t);
        break;
    case TimeForm::Zoned:
        v = utcTime(t);
        v.zone = nullptr;
        icaltimezone_convert_time(&v, icaltimezone_get_utc_timezone(), form.zone);
        break;
    case TimeForm::Floating: {
        std::tm tm{};
        localtime_r(&t, &tm);
        v.year = tm.tm_year + 1900, v.month = tm.tm_mon + 1, v.day = tm.tm_mday;
        v.hour = tm.tm_hour, v.minute = tm.tm_min, v.second = tm.tm_sec;
        break;
    }
    }
    return v;
}

long long wallSeconds(icaltimetype t) {
    return static_cast<long long>(utcSeconds(t));
}

icaltimetype wallValue(long long seconds, bool isDate) {
    icaltimetype v = utcTime(static_cast<std::time_t>(seconds));
    // The UTC mark is dropped because the reading belongs to no zone; utcTime served only for its
    // arithmetic.
    v.zone = nullptr;
    if (isDate) {
        v.is_date = 1;
        v.hour = v.minute = v.second = 0;
    }
    return v;
}

} // namespace halvo::calendar::vdir
