#include "store/vdir/ItemEvent.h"

#include "store/vdir/Bounds.h"
#include "store/vdir/RawComponent.h"
#include "store/vdir/RuleBounds.h"
#include "store/vdir/Time.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <map>
#include <set>

namespace halvo::calendar::vdir {
namespace {

// A date libical read whole, in the years an item can hold (libical's own
// check refuses every year after 3000).
bool writable(icaltimetype t) {
    if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > icaltime_days_in_month(t.month, t.year))
        return false;
    return t.is_date || (t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 &&
                         t.second >= 0 && t.second <= 60);
}

struct Value {
    icaltimetype time;
    TimeForm form;
    std::time_t seconds;
};

std::optional<Value> valueOf(icalcomponent* ev, icalproperty_kind kind, icalcomponent* root) {
    icalproperty* p = icalcomponent_get_first_property(ev, kind);
    if (!p) return std::nullopt;
    icaltimetype t = kind == ICAL_DTSTART_PROPERTY ? icalproperty_get_dtstart(p)
                     : kind == ICAL_DTEND_PROPERTY ? icalproperty_get_dtend(p)
                                                   : icalproperty_get_recurrenceid(p);
    if (icaltime_is_null_time(t) || !writable(t)) return std::nullopt;
    TimeForm form = formOf(p, t, root);
    return Value{t, form, secondsAt(t, form)};
}

// How long each occurrence of an event lasts: whole days for an all-day event,
// else seconds.
long long lengthOf(icalcomponent* ev, const Value& start, icalcomponent* root) {
    std::optional<Value> end = valueOf(ev, ICAL_DTEND_PROPERTY, root);
    long long length = 0;
    if (end) {
        length = start.form.kind == TimeForm::Day
                     ? dayNumber(dateOf(end->time)) - dayNumber(dateOf(start.time))
                     : static_cast<long long>(end->seconds - start.seconds);
    } else if (icalproperty* d = icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY)) {
        length = icaldurationtype_as_int(icalproperty_get_duration(d));
        if (start.form.kind == TimeForm::Day) length /= 86400;
    } else if (start.form.kind == TimeForm::Day) {
        length = 1;
    }
    return std::max(length, start.form.kind == TimeForm::Day ? 1LL : 0LL);
}

std::optional<std::string> text(icalcomponent* ev, icalproperty_kind kind) {
    icalproperty* p = icalcomponent_get_first_property(ev, kind);
    if (!p) return std::nullopt;
    const char* v = icalproperty_get_value_as_string(p);
    if (kind != ICAL_URL_PROPERTY) {
        icalvalue* value = icalproperty_get_value(p);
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

// Seconds in one step of a rule whose periods all last the same on the wall
// clock; 0 for months and years.
long long fixedStep(const icalrecurrencetype& rule) {
    switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE:
        return rule.interval;
    case ICAL_MINUTELY_RECURRENCE:
        return 60LL * rule.interval;
    case ICAL_HOURLY_RECURRENCE:
        return 3600LL * rule.interval;
    case ICAL_DAILY_RECURRENCE:
        return 86400LL * rule.interval;
    case ICAL_WEEKLY_RECURRENCE:
        return 604800LL * rule.interval;
    default:
        return 0;
    }
}

bool hasPattern(const icalrecurrencetype& rule) {
    for (const short* list :
         {rule.by_second, rule.by_minute, rule.by_hour, rule.by_day, rule.by_month_day,
          rule.by_year_day, rule.by_week_no, rule.by_month, rule.by_set_pos})
        if (list[0] != ICAL_RECURRENCE_ARRAY_MAX) return true;
    return false;
}

} // namespace

std::vector<ItemEvent> readItemEvents(std::string_view text) {
    // Every bound of one item is checked on the raw lines before libical sees them.
    std::optional<RawComponent> raw = parseRaw(text);
    if (!raw) return {};
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    ComponentPtr parsed = parseCalendar(text);
    if (!parsed) return {};
    std::shared_ptr<icalcomponent> root(parsed.release(), ComponentFree{});
    for (icalcomponent* zone =
             icalcomponent_get_first_component(root.get(), ICAL_VTIMEZONE_COMPONENT);
         zone; zone = icalcomponent_get_next_component(root.get(), ICAL_VTIMEZONE_COMPONENT))
        if (!zoneBounded(zone)) return {};
    std::vector<RawComponent*> rawEvents = raw->children("VEVENT");
    if (static_cast<std::size_t>(
            icalcomponent_count_components(root.get(), ICAL_VEVENT_COMPONENT)) != rawEvents.size())
        return {};
    std::vector<icalcomponent*> all;
    std::vector<ItemEvent> itemEvents;
    std::map<std::string, std::size_t> byUid;
    for (icalcomponent* ev = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT);
         ev; ev = icalcomponent_get_next_component(root.get(), ICAL_VEVENT_COMPONENT)) {
        const char* uid = icalcomponent_get_uid(ev);
        if (!uid || !*uid || !valueOf(ev, ICAL_DTSTART_PROPERTY, root.get())) return {};
        if (!timesReadWhole(*rawEvents[all.size()], ev) || !rulesBounded(ev)) return {};
        all.push_back(ev);
        auto [at, fresh] = byUid.emplace(uid, itemEvents.size());
        if (fresh) {
            itemEvents.emplace_back();
            itemEvents.back().root = root;
            itemEvents.back().uid = uid;
        }
        ItemEvent& event = itemEvents[at->second];
        if (icalcomponent_get_first_property(ev, ICAL_RECURRENCEID_PROPERTY)) {
            if (!valueOf(ev, ICAL_RECURRENCEID_PROPERTY, root.get())) return {};
            event.overrides.push_back(ev);
        } else if (!event.master) {
            event.master = ev;
        }
    }
    auto shared = std::make_shared<const std::vector<icalcomponent*>>(std::move(all));
    for (ItemEvent& event : itemEvents)
        event.events = shared;
    return itemEvents;
}

bool ItemEvent::holds(icalcomponent* ev) const {
    return ev == master || std::find(overrides.begin(), overrides.end(), ev) != overrides.end();
}

bool selected(const EventFields& f, std::time_t from, std::time_t to) {
    std::time_t s = secondsOf(*f.start), e = secondsOf(*f.end);
    if (s == e) return s >= from && s < to;
    return s < to && e > from;
}

bool ItemEvent::recurring() const {
    return !overrides.empty() ||
           (master && (icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY) ||
                       icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY)));
}

icalcomponent* ItemEvent::overrideFor(std::time_t recurrenceId) const {
    for (icalcomponent* ev : overrides)
        if (valueOf(ev, ICAL_RECURRENCEID_PROPERTY, root.get())->seconds == recurrenceId) return ev;
    return nullptr;
}

namespace {

struct SeriesPlan {
    const ItemEvent& event;
    std::time_t since;        // occurrences of the master starting before this are not needed
    std::time_t until;        // nor those starting from here on
    std::size_t limit;        // how many starts of the master to gather at most
    mutable bool cut = false; // whether a bound left starts out

    // The starts one rule gives in [since, until), at most `room` of them;
    // `budget` counts the steps every rule of the series may take together.
    void ruleStarts(icalproperty* p, const Value& start,
                    std::vector<std::pair<std::time_t, icaltimetype>>& starts, std::size_t room,
                    std::size_t& budget) const {
        icaltimetype from = start.time;
        from.zone = nullptr;
        icalrecurrencetype rule = icalproperty_get_rrule(p);
        long long step = fixedStep(rule);
        // A count over equal steps ends at a known start: the rule becomes one
        // with an end, which libical lets an iterator enter anywhere.
        if (rule.count > 0 && step > 0 && !hasPattern(rule)) {
            rule.until = wallValue(wallSeconds(from) + step * (rule.count - 1LL), from.is_date);
            rule.count = 0;
        }
        // An endless rule ends for libical just after the range: a pattern it
        // would search for years (a day that never comes) stops there.
        if (rule.count == 0 && icaltime_is_null_time(rule.until) &&
            until < std::numeric_limits<std::time_t>::max() - 2 * 86400) {
            rule.until = valueAt(until + 2 * 86400, start.form);
            rule.until.zone = nullptr;
        }
        // Entered one period before the range, on the series' own grid.
        icaltimetype entry = from;
        if (rule.count == 0 && since > start.seconds) {
            entry = valueAt(since, start.form);
            entry.zone = nullptr;
            // Three hours before: a change of offset within the zone moves the
            // wall clock less than that.
            long long gap = wallSeconds(entry) - 3 * 3600 - wallSeconds(from);
            if (step > 0) {
                long long periods = gap / step - 1;
                entry = periods > 0 ? wallValue(wallSeconds(from) + periods * step, from.is_date)
                                    : from;
            } else {
                entry.hour = from.hour, entry.minute = from.minute, entry.second = from.second;
                entry.is_date = from.is_date;
            }
        }
        // libical enters a series by seconds, minutes or hours off its grid; as
        // those rules pick only within a day, the series begun at a point of its
        // grid is the same series from there on.
        bool subDaily = step > 0 && step % 86400 != 0;
        icalrecur_iterator* it = icalrecur_iterator_new(rule, subDaily ? entry : from);
        if (!it) return;
        if (!subDaily && wallSeconds(entry) > wallSeconds(from))
            icalrecur_iterator_set_start(it, entry);
        for (std::size_t kept = 0;; --budget) {
            if (kept >= room || budget == 0) {
                cut = true;
                break;
            }
            icaltimetype next = icalrecur_iterator_next(it);
            if (icaltime_is_null_time(next)) break;
            std::time_t s = secondsAt(next, start.form);
            if (s >= until) break;
            if (s < since) continue;
            starts.emplace_back(s, next);
            ++kept;
        }
        icalrecur_iterator_free(it);
    }

    std::vector<Occurrence> occurrences() const {
        icalcomponent* root = event.root.get();
        std::vector<Occurrence> out;
        std::set<std::time_t> excluded, overridden;
        std::set<long long> excludedDays; // dates excluding every start on that day
        std::optional<Value> start;
        if (event.master) {
            start = valueOf(event.master, ICAL_DTSTART_PROPERTY, root);
            for (icalproperty* p =
                     icalcomponent_get_first_property(event.master, ICAL_EXDATE_PROPERTY);
                 p; p = icalcomponent_get_next_property(event.master, ICAL_EXDATE_PROPERTY)) {
                icaltimetype t = icalproperty_get_exdate(p);
                if (icaltime_is_null_time(t)) continue;
                if (t.is_date && start->form.kind != TimeForm::Day)
                    excludedDays.insert(dayNumber(dateOf(t)));
                else
                    excluded.insert(secondsAt(t, formOf(p, t, root)));
            }
        }
        for (icalcomponent* ev : event.overrides)
            overridden.insert(valueOf(ev, ICAL_RECURRENCEID_PROPERTY, root)->seconds);

        if (event.master) {
            long long length = lengthOf(event.master, *start, root);
            std::vector<std::pair<std::time_t, icaltimetype>> starts;
            if (start->seconds >= since && start->seconds < until)
                starts.emplace_back(start->seconds, start->time);
            std::size_t budget = kMaxWalkedStarts + limit;
            for (icalproperty* p =
                     icalcomponent_get_first_property(event.master, ICAL_RRULE_PROPERTY);
                 p; p = icalcomponent_get_next_property(event.master, ICAL_RRULE_PROPERTY))
                ruleStarts(p, *start, starts, limit, budget);
            for (icalproperty* p =
                     icalcomponent_get_first_property(event.master, ICAL_RDATE_PROPERTY);
                 p; p = icalcomponent_get_next_property(event.master, ICAL_RDATE_PROPERTY)) {
                icaldatetimeperiodtype r = icalproperty_get_rdate(p);
                icaltimetype t = icaltime_is_null_time(r.time) ? r.period.start : r.time;
                if (icaltime_is_null_time(t)) continue;
                std::time_t s = secondsAt(t, formOf(p, t, root));
                if (s >= since && s < until) starts.emplace_back(s, t);
            }
            std::sort(starts.begin(), starts.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            std::set<std::time_t> seen;
            bool recurring = event.recurring();
            const EventFields fields = fieldsOf(event.master, recurring);
            for (const auto& [s, at] : starts) {
                if (out.size() >= limit) {
                    cut = true;
                    break;
                }
                if (!seen.insert(s).second || excluded.count(s) || overridden.count(s) ||
                    excludedDays.count(dayNumber(dateOf(at))))
                    continue;
                Occurrence o{fields, std::nullopt};
                place(o.fields, at, s, *start, length);
                if (recurring) o.recurrenceId = s;
                out.push_back(std::move(o));
            }
        }
        for (icalcomponent* ev : event.overrides) {
            std::time_t id = valueOf(ev, ICAL_RECURRENCEID_PROPERTY, root)->seconds;
            if (excluded.count(id)) continue;
            Value from = *valueOf(ev, ICAL_DTSTART_PROPERTY, root);
            Occurrence o{fieldsOf(ev, true), id};
            place(o.fields, from.time, from.seconds, from, lengthOf(ev, from, root));
            out.push_back(std::move(o));
        }
        std::stable_sort(out.begin(), out.end(), [](const Occurrence& a, const Occurrence& b) {
            return *a.fields.start < *b.fields.start;
        });
        return out;
    }
};

} // namespace

std::vector<Occurrence> ItemEvent::occurrences(std::time_t from, std::time_t to,
                                               OccurrenceBudget& budget) const {
    std::size_t limit = budget.limit();
    // An occurrence that starts before `from` may still reach into the range;
    // the days of an all-day one are local days, a little longer or shorter.
    std::time_t since = from;
    if (master) {
        Value start = *valueOf(master, ICAL_DTSTART_PROPERTY, root.get());
        long long length = lengthOf(master, start, root.get());
        since -= start.form.kind == TimeForm::Day ? (length + 1) * 86400 : length;
    }
    SeriesPlan plan{*this, since, to, limit};
    std::vector<Occurrence> all = plan.occurrences();
    std::erase_if(all, [&](const Occurrence& o) { return !selected(o.fields, from, to); });
    if (all.size() > limit) {
        all.resize(limit);
        plan.cut = true;
    }
    budget.take(all.size(), plan.cut);
    return all;
}

std::optional<Occurrence> ItemEvent::firstOccurrence() const {
    std::size_t skipped = overrides.size();
    if (master) skipped += icalcomponent_count_properties(master, ICAL_EXDATE_PROPERTY);
    std::vector<Occurrence> all =
        SeriesPlan{*this, std::numeric_limits<std::time_t>::min(),
                   std::numeric_limits<std::time_t>::max(), std::min(skipped + 2, kMaxWalkedStarts)}
            .occurrences();
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::string ItemEvent::seriesTimeLine(const char* name, std::time_t start) const {
    icalcomponent* anchor = master ? master : overrides.front();
    icalproperty* dtstart = icalcomponent_get_first_property(anchor, ICAL_DTSTART_PROPERTY);
    icaltimetype first = icalproperty_get_dtstart(dtstart);
    TimeForm form = formOf(dtstart, first, root.get());
    icaltimetype value = valueAt(start, form);
    // A start that a date in another form (an RDATE in UTC) puts before year 1
    // or after 9999 in the series' own form has no name there that a reader takes.
    if (!writable(value)) throw StoreError("This occurrence cannot be changed on its own.");
    return timeLine(name, value, form.kind == TimeForm::Zoned ? form.tzid : "");
}

} // namespace halvo::calendar::vdir
