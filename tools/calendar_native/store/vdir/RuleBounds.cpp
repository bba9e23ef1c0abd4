/*
 * Judges recurrence rules and time-zone definitions by counting the entries of their BYxxx lists,
 * without expanding anything. Events go through rulesBounded, which puts each RRULE and EXRULE to
 * ruleBounded; zones go through zoneBounded, which has stricter limits of its own. Both rely on
 * someDayExists to turn down day patterns that no month can satisfy. The first part or rule that
 * fails settles the answer for the whole component.
 */
#include "store/vdir/RuleBounds.h"

#include <algorithm>
#include <cstddef>

namespace halvo::calendar::vdir {
namespace {

// The entries of one BYxxx list of a rule.
std::size_t entries(const short* list, std::size_t size) {
    // The list ends at the marker value, or at its full size when no marker fits in.
    std::size_t n = 0;
    while (n < size && list[n] != ICAL_RECURRENCE_ARRAY_MAX)
        ++n;
    return n;
}

#define BY_COUNT(rule, part, SIZE) entries((rule).part, SIZE)

// Whether some month of BYMONTH (every month when absent) has a day of
// BYMONTHDAY: libical searches up to the year 2582 for a pattern with none.
bool someDayExists(const icalrecurrencetype& rule) {
    std::size_t days = BY_COUNT(rule, by_month_day, ICAL_BY_MONTHDAY_SIZE);
    if (days == 0) return true;
    static constexpr int kLength[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::size_t months = BY_COUNT(rule, by_month, ICAL_BY_MONTH_SIZE);
    for (int m = 1; m <= 12; ++m) {
        bool inRule = months == 0;
        for (std::size_t i = 0; i < months; ++i)
            inRule = inRule || icalrecurrencetype_month_month(rule.by_month[i]) == m;
        if (!inRule) continue;
        for (std::size_t i = 0; i < days; ++i) {
            int d = rule.by_month_day[i];
            // Negative days count back from the month's end, so their size is what matters.
            // BYMONTH=2 with BYMONTHDAY=30 fails as 30 > 29, while 29 passes because leap years
            // have it.
            if (d != 0 && (d < 0 ? -d : d) <= kLength[m - 1]) return true;
        }
    }
    return false;
}

// Rules whose expansion libical can do in bounded time. A rule that steps by
// seconds, minutes or hours may only pick among those: a pattern of days would
// have libical test every second (or minute, or hour) in between.
bool ruleBounded(const icalrecurrencetype& rule) {
    // An interval below 1 would not move the series forward.
    if (rule.freq == ICAL_NO_RECURRENCE || rule.interval < 1) return false;
    std::size_t dayPattern = BY_COUNT(rule, by_day, ICAL_BY_DAY_SIZE) +
                             BY_COUNT(rule, by_month_day, ICAL_BY_MONTHDAY_SIZE) +
                             BY_COUNT(rule, by_year_day, ICAL_BY_YEARDAY_SIZE) +
                             BY_COUNT(rule, by_week_no, ICAL_BY_WEEKNO_SIZE) +
                             BY_COUNT(rule, by_month, ICAL_BY_MONTH_SIZE) +
                             BY_COUNT(rule, by_set_pos, ICAL_BY_SETPOS_SIZE);
    bool hours = BY_COUNT(rule, by_hour, ICAL_BY_HOUR_SIZE) > 0;
    bool minutes = BY_COUNT(rule, by_minute, ICAL_BY_MINUTE_SIZE) > 0;
    // Each finer frequency tolerates fewer lists: an hourly rule may have BYHOUR, a minutely one
    // may not, and a secondly one may have neither BYHOUR nor BYMINUTE.
    switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE:
        return dayPattern == 0 && !hours && !minutes;
    case ICAL_MINUTELY_RECURRENCE:
        return dayPattern == 0 && !hours;
    case ICAL_HOURLY_RECURRENCE:
        return dayPattern == 0;
    default:
        return someDayExists(rule);
    }
}

} // namespace

bool zoneBounded(icalcomponent* zone) {
    constexpr int kMaxParts = 200, kMaxDates = 1000, kMaxChangesPerYear = 31;
    int parts = 0, dates = 0;
    for (icalcomponent* part = icalcomponent_get_first_component(zone, ICAL_ANY_COMPONENT); part;
         part = icalcomponent_get_next_component(zone, ICAL_ANY_COMPONENT)) {
        if (++parts > kMaxParts) return false;
        dates += icalcomponent_count_properties(part, ICAL_RDATE_PROPERTY);
        if (dates > kMaxDates) return false;
        for (icalproperty* p = icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY); p;
             p = icalcomponent_get_next_property(part, ICAL_RRULE_PROPERTY)) {
            icalrecurrencetype r = icalproperty_get_rrule(p);
            // An absent list counts as 1 so that it leaves the product alone. BYMONTH=3 with seven
            // BYMONTHDAY entries and BYDAY=SU gives 1 * 7 * 1 = 7, within the limit of 31.
            std::size_t perYear =
                std::max<std::size_t>(1, BY_COUNT(r, by_month, ICAL_BY_MONTH_SIZE)) *
                std::max<std::size_t>(1, BY_COUNT(r, by_month_day, ICAL_BY_MONTHDAY_SIZE)) *
                std::max<std::size_t>(1, BY_COUNT(r, by_day, ICAL_BY_DAY_SIZE));
            if (r.freq != ICAL_YEARLY_RECURRENCE || perYear > kMaxChangesPerYear ||
                BY_COUNT(r, by_hour, ICAL_BY_HOUR_SIZE) +
                        BY_COUNT(r, by_minute, ICAL_BY_MINUTE_SIZE) +
                        BY_COUNT(r, by_second, ICAL_BY_SECOND_SIZE) +
                        BY_COUNT(r, by_year_day, ICAL_BY_YEARDAY_SIZE) +
                        BY_COUNT(r, by_week_no, ICAL_BY_WEEKNO_SIZE) >
                    0 ||
                !someDayExists(r))
                return false;
        }
    }
    return true;
}

#undef BY_COUNT

// An event without rules passes, since there is nothing to expand.
bool rulesBounded(icalcomponent* ev) {
    for (icalproperty_kind kind : {ICAL_RRULE_PROPERTY, ICAL_EXRULE_PROPERTY}) {
        for (icalproperty* p = icalcomponent_get_first_property(ev, kind); p;
             p = icalcomponent_get_next_property(ev, kind)) {
            icalrecurrencetype r = kind == ICAL_RRULE_PROPERTY ? icalproperty_get_rrule(p)
                                                               : icalproperty_get_exrule(p);
            if (!ruleBounded(r)) return false;
        }
    }
    return true;
}

} // namespace halvo::calendar::vdir
