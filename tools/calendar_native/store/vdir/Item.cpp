/*
 * Parses one calendar item and works out when its events take place. readItem checks the text and
 * sorts its VEVENTs into a master and overrides, as pointers into the libical tree that Item::root
 * owns. A SeriesPlan then gathers starts from DTSTART, rules and RDATEs, takes away those excluded
 * or overridden, and adds the overrides. Times are compared as seconds, while TimeForm remembers
 * how a value was written so that seconds can be turned back into one. Later code dereferences
 * DTSTART and RECURRENCE-ID values unchecked, because readItem has refused items where they do not
 * read.
 */
#include "store/vdir/Item.h"

#include "store/vdir/RawItem.h"
#include "store/vdir/Time.h"

#include <algorithm>
#include <limits>
#include <set>

namespace halvo::calendar::vdir {
namespace {

// How a date-time value is anchored to the time line.
struct TimeForm {
    enum Kind { Utc, Zoned, Floating, Day } kind = Floating;
    // Set only for Zoned, as is tzid. A zone defined in the calendar belongs to its tree, so a
    // form must not outlive the root.
    icaltimezone* zone = nullptr;
    std::string tzid;
};

TimeForm formOf(icalproperty* p, icaltimetype t, icalcomponent* root) {
    TimeForm form;
    if (t.is_date) {
        form.kind = TimeForm::Day;
    } else if (icaltime_is_utc(t)) {
        form.kind = TimeForm::Utc;
    } else if (icalparameter* param = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER)) {
        const char* tzid = icalparameter_get_tzid(param);
        // The calendar's own VTIMEZONE wins over the built-in zones, which are tried by location
        // name and then by libical's own TZID.
        icaltimezone* zone = tzid ? icalcomponent_get_timezone(root, tzid) : nullptr;
        if (!zone && tzid) zone = icaltimezone_get_builtin_timezone(tzid);
        if (!zone && tzid) zone = icaltimezone_get_builtin_timezone_from_tzid(tzid);
        // A zone nobody can resolve reads as local time, like a floating one.
        if (zone) form = {TimeForm::Zoned, zone, tzid};
    }
    return form;
}

Date dateOf(icaltimetype t) {
    return {t.year, t.month, t.day};
}

// A Day value counts from local midnight, and a floating one is read in the local zone. valueAt
// goes the other way.
std::time_t secondsAt(icaltimetype t, const TimeForm& form) {
    switch (form.kind) {
    case TimeForm::Day:
        return localTime(dateOf(t), 0, 0, 0);
    case TimeForm::Utc:
        return icaltime_as_timet_with_zone(t, icaltimezone_get_utc_timezone());
    case TimeForm::Zoned:
        // Clearing the value's own zone leaves form.zone as the one that its clock fields are read
        // in.
        t.zone = nullptr;
        return icaltime_as_timet_with_zone(t, form.zone);
    case TimeForm::Floating:
        break;
    }
    return localTime(dateOf(t), t.hour, t.minute, t.second);
}

// The value that names instant `t` in the given form.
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
        v = icaltime_from_timet_with_zone(t, 0, icaltimezone_get_utc_timezone());
        break;
    case TimeForm::Zoned:
        v = icaltime_from_timet_with_zone(t, 0, form.zone);
        v.zone = nullptr;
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

struct Value {
    icaltimetype time;
    TimeForm form;
    std::time_t seconds;
};

// Works for DTSTART, DTEND and RECURRENCE-ID; another kind would be read as a RECURRENCE-ID. A
// missing, null or invalid value gives none.
std::optional<Value> valueOf(icalcomponent* ev, icalproperty_kind kind, icalcomponent* root) {
    icalproperty* p = icalcomponent_get_first_property(ev, kind);
    if (!p) return std::nullopt;
    icaltimetype t = kind == ICAL_DTSTART_PROPERTY ? icalproperty_get_dtstart(p)
                     : kind == ICAL_DTEND_PROPERTY ? icalproperty_get_dtend(p)
                                                   : icalproperty_get_recurrenceid(p);
    if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return std::nullopt;
    TimeForm form = formOf(p, t, root);
    return Value{t, form, secondsAt(t, form)};
}

std::vector<std::time_t> dateList(icalcomponent* ev, icalproperty_kind kind, icalcomponent* root) {
    std::vector<std::time_t> out;
    for (icalproperty* p = icalcomponent_get_first_property(ev, kind); p;
         p = icalcomponent_get_next_property(ev, kind)) {
        icaltimetype t;
        if (kind == ICAL_EXDATE_PROPERTY) {
            t = icalproperty_get_exdate(p);
        } else {
            icaldatetimeperiodtype r = icalproperty_get_rdate(p);
            // An RDATE holds either a time or a period; a null time means the period, whose start
            // counts.
            t = icaltime_is_null_time(r.time) ? r.period.start : r.time;
        }
        if (!icaltime_is_null_time(t)) out.push_back(secondsAt(t, formOf(p, t, root)));
    }
    return out;
}

// How long each occurrence of an event lasts: whole days for an all-day event,
// else seconds.
long long lengthOf(icalcomponent* ev, const Value& start, icalcomponent* root) {
    std::optional<Value> end = valueOf(ev, ICAL_DTEND_PROPERTY, root);
    long long length = 0;
    if (end) {
        // DTEND is the first day after the event: 1 May to 3 May is two days. Counting calendar
        // days keeps a clock change from shortening one.
        length = start.form.kind == TimeForm::Day
                     ? dayNumber(dateOf(end->time)) - dayNumber(dateOf(start.time))
                     : static_cast<long long>(end->seconds - start.seconds);
    } else if (icalproperty* d = icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY)) {
        length = icaldurationtype_as_int(icalproperty_get_duration(d));
        if (start.form.kind == TimeForm::Day) length /= 86400;
    } else if (start.form.kind == TimeForm::Day) {
        length = 1;
    }
    // A DTEND at or before the start becomes one day for an all-day event and zero seconds for a
    // timed one.
    return std::max(length, start.form.kind == TimeForm::Day ? 1LL : 0LL);
}

std::optional<std::string> text(icalcomponent* ev, icalproperty_kind kind) {
    icalproperty* p = icalcomponent_get_first_property(ev, kind);
    if (!p) return std::nullopt;
    const char* v = icalproperty_get_value_as_string(p);
    if (kind != ICAL_URL_PROPERTY) {
        icalvalue* value = icalproperty_get_value(p);
        // For a text value this gives the text unescaped, where the string form above still has
        // its backslashes.
        if (value && icalvalue_isa(value) == ICAL_TEXT_VALUE) v = icalvalue_get_text(value);
    }
    return v ? std::optional<std::string>(v) : std::nullopt;
}

EventFields fieldsOf(icalcomponent* ev, bool recurring) {
    EventFields f;
    f.title = text(ev, ICAL_SUMMARY_PROPERTY);
    f.location = text(ev, ICAL_LOCATION_PROPERTY);
    f.notes = text(ev, ICAL_DESCRIPTION_PROPERTY);
    f.url = text(ev, ICAL_URL_PROPERTY);
    for (icalproperty* p = icalcomponent_get_first_property(ev, ICAL_ATTENDEE_PROPERTY); p;
         p = icalcomponent_get_next_property(ev, ICAL_ATTENDEE_PROPERTY)) {
        Attendee a;
        if (const char* address = icalproperty_get_attendee(p)) a.url = address;
        if (icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER)) {
            const char* name = icalparameter_get_cn(cn);
            a.name = name ? name : "";
        }
        if (!f.attendees) f.attendees.emplace();
        f.attendees->push_back(std::move(a));
    }
    f.recurring = recurring;
    return f;
}

// Places an occurrence that starts at `at` (a value in the start's form).
void place(EventFields& f, icaltimetype at, std::time_t atSeconds, const Value& start,
           long long length) {
    // The end of an all-day event is inclusive: from 1 May with length 2 it ends on 2 May at
    // 23:59:59, hence `length - 1`. lengthOf never gives less than 1 here.
    if (start.form.kind == TimeForm::Day) {
        Date first = dateOf(at);
        f.allDay = true;
        f.start = instantOf(localTime(first, 0, 0, 0));
        f.end = instantOf(localTime(addDays(first, length - 1), 23, 59, 59));
    } else {
        f.start = instantOf(atSeconds);
        f.end = instantOf(atSeconds + length);
    }
}

// Ranges are half open. For [100, 200) an event from 50 to 100 is out and one from 199 to 300 is
// in. An event without length would fail the overlap test at `from`, so its start alone decides:
// at 100 it is in, at 200 out.
bool selected(const EventFields& f, std::time_t from, std::time_t to) {
    std::time_t s = secondsOf(*f.start), e = secondsOf(*f.end);
    if (s == e) return s >= from && s < to;
    return s < to && e > from;
}

// Whether libical read every line that places the event in time: one it had
// to drop (a bad date or rule) would put the event somewhere its writer did not.
bool timesReadWhole(RawComponent& raw, icalcomponent* ev) {
    const icalproperty_kind kinds[] = {ICAL_DTSTART_PROPERTY,  ICAL_DTEND_PROPERTY,
                                       ICAL_DURATION_PROPERTY, ICAL_RRULE_PROPERTY,
                                       ICAL_RDATE_PROPERTY,    ICAL_EXDATE_PROPERTY,
                                       ICAL_EXRULE_PROPERTY,   ICAL_RECURRENCEID_PROPERTY};
    for (icalproperty_kind kind : kinds) {
        std::string name = icalproperty_kind_to_string(kind);
        auto lines = std::count_if(raw.nodes.begin(), raw.nodes.end(),
                                   [&](const RawComponent::Node& n) { return n.name == name; });
        if (icalcomponent_count_properties(ev, kind) < lines) return false;
        // A list value can lose one entry and keep the line: libical tells of it.
        for (icalproperty* e = icalcomponent_get_first_property(ev, ICAL_XLICERROR_PROPERTY); e;
             e = icalcomponent_get_next_property(ev, ICAL_XLICERROR_PROPERTY)) {
            const char* message = icalproperty_get_xlicerror(e);
            if (message &&
                std::string_view(message).find(" " + name + " property") != std::string_view::npos)
                return false;
        }
    }
    return true;
}

} // namespace

Instant instantOf(std::time_t t) {
    return std::chrono::system_clock::from_time_t(t);
}

// floor, not truncation, so that half a second before the epoch gives -1 rather than 0.
std::time_t secondsOf(Instant i) {
    return std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(i));
}

std::optional<Item> readItem(std::string_view text) {
    Item item;
    item.root = parseCalendar(text);
    if (!item.root) return std::nullopt;
    std::optional<RawComponent> raw = parseRaw(text);
    if (!raw) return std::nullopt;
    std::vector<RawComponent*> rawEvents = raw->children("VEVENT");
    icalcomponent* root = item.root.get();
    // Both parsers must see the same number of events, because the loop below pairs them by
    // position.
    if (static_cast<std::size_t>(icalcomponent_count_components(root, ICAL_VEVENT_COMPONENT)) !=
        rawEvents.size())
        return std::nullopt;
    for (icalcomponent* ev = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); ev;
         ev = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
        const char* uid = icalcomponent_get_uid(ev);
        if (!uid || !*uid || !valueOf(ev, ICAL_DTSTART_PROPERTY, root)) return std::nullopt;
        // ev is not yet in item.events, so the size is its own position: 0 for the first. Moving
        // the push_back above this line would pair it with the wrong raw event.
        if (!timesReadWhole(*rawEvents[item.events.size()], ev)) return std::nullopt;
        // The first event's UID is the item's. Events with another UID are still checked and kept
        // in events, but are neither master nor override.
        if (item.events.empty()) item.uid = uid;
        item.events.push_back(ev);
        if (item.uid != uid) continue; // not one of this item's event's parts
        bool isOverride = icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY);
        if (isOverride) {
            if (!valueOf(ev, ICAL_RECURRENCEID_PROPERTY, root)) return std::nullopt;
            item.overrides.push_back(ev);
        } else if (!item.master) {
            item.master = ev;
        }
    }
    if (item.events.empty()) return std::nullopt;
    return item;
}

bool Item::recurring() const {
    return !overrides.empty() ||
           (master && (icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY) ||
                       icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY)));
}

// Matched as an instant, so the id may be given in another zone or form. With duplicate ids the
// first override wins.
icalcomponent* Item::overrideFor(std::time_t recurrenceId) const {
    for (icalcomponent* ev : overrides)
        if (valueOf(ev, ICAL_RECURRENCEID_PROPERTY, root.get())->seconds == recurrenceId) return ev;
    return nullptr;
}

namespace {

// The bounds apply to the rules: `since` tells where a rule may be entered, and `until` ends its
// walk. DTSTART, RDATEs and overrides are added whatever their time, so a caller that needs a
// range has to filter the result.
struct SeriesPlan {
    const Item& item;
    std::time_t since;        // occurrences of the master starting before this are not needed
    std::time_t until;        // nor those starting from here on
    std::size_t perRuleLimit; // how many starts one rule may give at most

    std::vector<Occurrence> occurrences() const {
        icalcomponent* root = item.root.get();
        std::vector<Occurrence> out;
        std::set<std::time_t> excluded, overridden;
        if (item.master) {
            for (std::time_t t : dateList(item.master, ICAL_EXDATE_PROPERTY, root))
                excluded.insert(t);
        }
        for (icalcomponent* ev : item.overrides)
            overridden.insert(valueOf(ev, ICAL_RECURRENCEID_PROPERTY, root)->seconds);

        if (item.master) {
            Value start = *valueOf(item.master, ICAL_DTSTART_PROPERTY, root);
            long long length = lengthOf(item.master, start, root);
            // DTSTART is an occurrence even when no rule yields it; if one does, `seen` drops the
            // repeat. The starts are gathered before fieldsOf runs, since libical keeps the
            // position of a property loop in the component and fieldsOf would reset it.
            std::vector<std::pair<std::time_t, icaltimetype>> starts{{start.seconds, start.time}};
            for (icalproperty* p =
                     icalcomponent_get_first_property(item.master, ICAL_RRULE_PROPERTY);
                 p; p = icalcomponent_get_next_property(item.master, ICAL_RRULE_PROPERTY)) {
                icaltimetype from = start.time;
                // Without a zone the rule steps in clock time and secondsAt converts each result,
                // so a daily 09:00 stays at 09:00 across a clock change.
                from.zone = nullptr;
                icalrecurrencetype rule = icalproperty_get_rrule(p);
                icalrecur_iterator* it = icalrecur_iterator_new(rule, from);
                if (!it) continue;
                // A long series is entered near the range, not walked from its start.
                // libical can do so only for rules without a count, and keeps the
                // series' own grid only when each step is one day, week, month or year.
                bool dayGrid =
                    rule.freq == ICAL_DAILY_RECURRENCE || rule.freq == ICAL_WEEKLY_RECURRENCE ||
                    rule.freq == ICAL_MONTHLY_RECURRENCE || rule.freq == ICAL_YEARLY_RECURRENCE;
                if (rule.count == 0 && rule.interval == 1 && dayGrid && since > start.seconds) {
                    icaltimetype entry = valueAt(since, start.form);
                    // `since` can fall at another time of day than the series. With DTSTART at
                    // 09:00 and `since` at 14:37, the walk is entered at 09:00 of that day.
                    entry.hour = from.hour, entry.minute = from.minute, entry.second = from.second;
                    icalrecur_iterator_set_start(it, entry);
                }
                for (std::size_t n = 0; n < perRuleLimit; ++n) {
                    icaltimetype next = icalrecur_iterator_next(it);
                    if (icaltime_is_null_time(next)) break;
                    std::time_t s = secondsAt(next, start.form);
                    // A rule gives its starts in ascending order, so the first one at or past
                    // `until` ends the walk.
                    if (s >= until) break;
                    starts.emplace_back(s, next);
                }
                icalrecur_iterator_free(it);
            }
            for (icalproperty* p =
                     icalcomponent_get_first_property(item.master, ICAL_RDATE_PROPERTY);
                 p; p = icalcomponent_get_next_property(item.master, ICAL_RDATE_PROPERTY)) {
                icaldatetimeperiodtype r = icalproperty_get_rdate(p);
                icaltimetype t = icaltime_is_null_time(r.time) ? r.period.start : r.time;
                if (icaltime_is_null_time(t)) continue;
                std::time_t s = secondsAt(t, formOf(p, t, root));
                starts.emplace_back(s, t);
            }
            std::set<std::time_t> seen;
            for (const auto& [s, at] : starts) {
                // Compared as instants: an EXDATE of 07:00Z cancels a start at 09:00 in a zone two
                // hours ahead of UTC.
                if (!seen.insert(s).second || excluded.count(s) || overridden.count(s)) continue;
                Occurrence o{fieldsOf(item.master, item.recurring()), std::nullopt};
                place(o.fields, at, s, start, length);
                if (item.recurring()) o.recurrenceId = s;
                out.push_back(std::move(o));
            }
        }
        for (icalcomponent* ev : item.overrides) {
            std::time_t id = valueOf(ev, ICAL_RECURRENCEID_PROPERTY, root)->seconds;
            // An EXDATE with the same id removes the override as well.
            if (excluded.count(id)) continue;
            Value start = *valueOf(ev, ICAL_DTSTART_PROPERTY, root);
            Occurrence o{fieldsOf(ev, true), id};
            place(o.fields, start.time, start.seconds, start, lengthOf(ev, start, root));
            out.push_back(std::move(o));
        }
        // Ties keep the order of gathering, master before overrides.
        std::stable_sort(out.begin(), out.end(), [](const Occurrence& a, const Occurrence& b) {
            return *a.fields.start < *b.fields.start;
        });
        return out;
    }
};

} // namespace

std::vector<Occurrence> Item::occurrences(std::time_t from, std::time_t to) const {
    // Two days of slack cover a change of offset between the zones involved.
    std::time_t since = from - 2 * 86400;
    if (master) {
        Value start = *valueOf(master, ICAL_DTSTART_PROPERTY, root.get());
        long long length = lengthOf(master, start, root.get());
        // An occurrence that began earlier can reach into the range, so the entry moves back by
        // its length: for a three-day event and `from` on day 10, to day 5.
        since -= start.form.kind == TimeForm::Day ? length * 86400 : length;
    }
    std::vector<Occurrence> all = SeriesPlan{*this, since, to, 100000}.occurrences();
    std::erase_if(all, [&](const Occurrence& o) { return !selected(o.fields, from, to); });
    return all;
}

std::optional<Occurrence> Item::firstOccurrence() const {
    // Each override or EXDATE can take away one start, so a rule must be walked past that many
    // before one is left. With one override and two EXDATEs the limit is 5. `since` at its minimum
    // keeps rules from being entered midway.
    std::size_t skipped = overrides.size();
    if (master) skipped += dateList(master, ICAL_EXDATE_PROPERTY, root.get()).size();
    std::vector<Occurrence> all = SeriesPlan{*this, std::numeric_limits<std::time_t>::min(),
                                             std::numeric_limits<std::time_t>::max(), skipped + 2}
                                      .occurrences();
    if (all.empty()) return std::nullopt;
    return all.front();
}

// Gives a new EXDATE, or for another kind a RECURRENCE-ID, that names `start` the way the series
// writes its own DTSTART. The property belongs to no component yet, so the caller must attach or
// free it.
icalproperty* Item::seriesTimeProperty(icalproperty_kind kind, std::time_t start) const {
    icalcomponent* anchor = master ? master : events.front();
    icalproperty* dtstart = icalcomponent_get_first_property(anchor, ICAL_DTSTART_PROPERTY);
    icaltimetype first = icalproperty_get_dtstart(dtstart);
    TimeForm form = formOf(dtstart, first, root.get());
    icaltimetype t = valueAt(start, form);
    icalproperty* p = kind == ICAL_EXDATE_PROPERTY ? icalproperty_new_exdate(t)
                                                   : icalproperty_new_recurrenceid(t);
    // UTC and floating values need no parameter; a zoned one needs its TZID and a date its
    // VALUE=DATE to be read back in the same form.
    if (form.kind == TimeForm::Zoned)
        icalproperty_add_parameter(p, icalparameter_new_tzid(form.tzid.c_str()));
    if (form.kind == TimeForm::Day)
        icalproperty_add_parameter(p, icalparameter_new_value(ICAL_VALUE_DATE));
    return p;
}

} // namespace halvo::calendar::vdir
