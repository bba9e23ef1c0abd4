/*
 * Turns an event's changes into iCalendar lines inside a RawComponent tree. applyChanges removes
 * the old lines of each changed property and adds new ones through addLine, so the lines of other
 * properties are not touched. newItem and overrideOf build the component for a new item or a
 * replaced occurrence, and stamp sets its bookkeeping properties. applyChanges also writes to the
 * event: its dates then match the stored lines and its change marks are cleared.
 */
#include "store/vdir/ItemWriter.h"

#include "store/vdir/IcalText.h"
#include "store/vdir/Time.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace halvo::calendar::vdir {
namespace {

constexpr const char* kProductId = "-//Halvo Brenn//halvo-calendar//EN";

// Adds a property made by libical, which writes and folds it.
void addProperty(RawComponent& c, icalproperty* p) {
    c.addLine(propertyLine(p));
    // addLine keeps only the text, so the property is still owned here; callers may not use it
    // afterwards.
    icalproperty_free(p);
}

void replaceText(RawComponent& c, icalproperty_kind kind, const std::optional<std::string>& value) {
    // Removal comes first, so clearing a text leaves no line and setting one never leaves two.
    c.removeProperties(icalproperty_kind_to_string(kind));
    // An empty text is written as no property: libical and other readers treat
    // the two alike, and an empty value is not valid iCalendar for most readers.
    if (!value || value->empty()) return;
    const char* v = value->c_str();
    switch (kind) {
    case ICAL_SUMMARY_PROPERTY:
        return addProperty(c, icalproperty_new_summary(v));
    case ICAL_LOCATION_PROPERTY:
        return addProperty(c, icalproperty_new_location(v));
    case ICAL_DESCRIPTION_PROPERTY:
        return addProperty(c, icalproperty_new_description(v));
    default:
        return addProperty(c, icalproperty_new_url(v));
    }
}

icaltimetype utcOf(Instant i) {
    return utcTime(secondsOf(i));
}

// iCalendar writes years with four digits, and readers take none before 1.
bool writableYear(int year) {
    return year >= 1 && year <= 9999;
}

[[noreturn]] void outsideTheYears() {
    throw StoreError("Dates before the year 1 or after the year 9999 cannot be stored.");
}

icaltimetype dayValue(Date d) {
    icaltimetype t = icaltime_null_date();
    t.year = d.year, t.month = d.month, t.day = d.day;
    return t;
}

// Writes start and end and brings the event's own values to what was stored.
void replaceDates(RawComponent& c, EventFields& f) {
    // DURATION goes too, because an event may have DTEND or DURATION but not both, and DTEND is
    // written below. Start and end must both be set.
    for (const char* name : {"DTSTART", "DTEND", "DURATION"})
        c.removeProperties(name);
    if (f.allDay) {
        Date first = localDate(secondsOf(*f.start));
        Date last = localDate(secondsOf(*f.end));
        // The end names the last day included: 3 May 00:00 to 3 May 23:59:59 gives DTSTART 3 May
        // and DTEND 4 May. An end on an earlier day than the start makes a one-day event.
        if (dayNumber(last) < dayNumber(first)) last = first;
        // The exclusive end is checked as well: a last day of 31 December 9999 would need the year
        // 10000 and is refused.
        if (!writableYear(first.year) || !writableYear(addDays(last, 1).year)) outsideTheYears();
        // iCalendar's end date is exclusive: the day after the last one.
        c.addLine(timeLine("DTSTART", dayValue(first)));
        c.addLine(timeLine("DTEND", dayValue(addDays(last, 1))));
        f.start = instantOf(localTime(first, 0, 0, 0));
        f.end = instantOf(localTime(last, 23, 59, 59));
    } else {
        if (!writableYear(utcOf(*f.start).year) || !writableYear(utcOf(*f.end).year))
            outsideTheYears();
        c.addLine(timeLine("DTSTART", utcOf(*f.start)));
        c.addLine(timeLine("DTEND", utcOf(*f.end)));
        f.start = instantOf(secondsOf(*f.start));
        f.end = instantOf(secondsOf(*f.end));
    }
}

void addAlarm(RawComponent& c, const Alarm& alarm, const std::optional<std::string>& title) {
    // An offset no clock can reach is no alarm; a far one is held to what a
    // trigger can say (about 68 years either way).
    if (!std::isfinite(alarm.relativeOffset)) return;
    // Rounding and clamping keep the cast to int below within range; -900.4 becomes -900, a
    // reminder 15 minutes before.
    double seconds = std::clamp(std::round(alarm.relativeOffset), -2147483647.0, 2147483647.0);
    ComponentPtr valarm(icalcomponent_new_valarm());
    icalcomponent_add_property(valarm.get(), icalproperty_new_action(ICAL_ACTION_DISPLAY));
    std::string description = title && !title->empty() ? *title : "Reminder";
    icalcomponent_add_property(valarm.get(), icalproperty_new_description(description.c_str()));
    icaltriggertype trigger{};
    trigger.time = icaltime_null_time();
    trigger.duration = icaldurationtype_from_int(static_cast<int>(seconds));
    icalcomponent_add_property(valarm.get(), icalproperty_new_trigger(trigger));
    // The text is parsed back so that the alarm becomes a child like those read from a file. The
    // _r call hands over its buffer, which is freed here.
    char* raw = icalcomponent_as_ical_string_r(valarm.get());
    std::optional<RawComponent> parsed = parseRaw(raw ? raw : "");
    std::free(raw);
    if (parsed) c.nodes.push_back({{}, {}, std::make_shared<RawComponent>(std::move(*parsed))});
}

int sequenceOf(const std::string& line) {
    icalproperty* p = icalproperty_new_from_string(line.c_str());
    // A line libical cannot parse counts as 0 and leaves no error behind for later checks.
    icalerror_clear_errno();
    if (!p) return 0;
    int sequence = icalproperty_get_sequence(p);
    icalproperty_free(p);
    return sequence;
}

} // namespace

RawComponent newItem(const std::string& uid) {
    icalproperty* uidProperty = icalproperty_new_uid(uid.c_str());
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:" + std::string(kProductId) +
                       "\r\nBEGIN:VEVENT\r\n" + propertyLine(uidProperty) +
                       "END:VEVENT\r\nEND:VCALENDAR\r\n";
    icalproperty_free(uidProperty);
    return *parseRaw(text);
}

std::shared_ptr<RawComponent> overrideOf(const RawComponent& master,
                                         const std::string& recurrenceIdLine) {
    // A deep copy, since with shared children a change to the override's alarms would alter the
    // master. It keeps the master's DTSTART and DTEND until the caller changes them.
    std::shared_ptr<RawComponent> copy = master.clone();
    for (const char* name : {"RRULE", "RDATE", "EXDATE", "EXRULE", "RECURRENCE-ID"})
        copy->removeProperties(name);
    copy->addLine(recurrenceIdLine);
    return copy;
}

void stamp(RawComponent& c, bool revision) {
    icaltimetype now =
        icaltime_from_timet_with_zone(std::time(nullptr), 0, icaltimezone_get_utc_timezone());
    c.removeProperties("DTSTAMP");
    addProperty(c, icalproperty_new_dtstamp(now));
    if (!revision) return;
    // The old number is read before its line goes, the highest one if there are several.
    // SEQUENCE:3 becomes 4, none becomes 1, and the greatest int stays, as adding one would
    // overflow.
    int sequence = 0;
    for (const RawComponent::Node& n : c.nodes)
        if (!n.child && n.name == "SEQUENCE") sequence = std::max(sequence, sequenceOf(n.text));
    c.removeProperties("SEQUENCE");
    c.removeProperties("LAST-MODIFIED");
    addProperty(c, icalproperty_new_lastmodified(now));
    addProperty(c, icalproperty_new_sequence(
                       sequence < std::numeric_limits<int>::max() ? sequence + 1 : sequence));
}

// replaceDates can throw after the old date lines are gone; the event's changes are then still
// marked, and the component must not be stored.
void applyChanges(RawComponent& c, VdirEvent& e) {
    if (e.changes & VdirEvent::TitleChange) replaceText(c, ICAL_SUMMARY_PROPERTY, e.fields.title);
    if (e.changes & VdirEvent::DatesChange) replaceDates(c, e.fields);
    if (e.changes & VdirEvent::LocationChange)
        replaceText(c, ICAL_LOCATION_PROPERTY, e.fields.location);
    if (e.changes & VdirEvent::NotesChange)
        replaceText(c, ICAL_DESCRIPTION_PROPERTY, e.fields.notes);
    if (e.changes & VdirEvent::UrlChange) replaceText(c, ICAL_URL_PROPERTY, e.fields.url);
    for (const Alarm& alarm : e.newAlarms)
        addAlarm(c, alarm, e.fields.title);
    e.newAlarms.clear();
    e.changes = 0;
}

} // namespace halvo::calendar::vdir
