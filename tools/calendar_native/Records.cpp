/*
 * Builds the output records from store objects. Missing values behind the fixed keys become empty
 * strings, because the serializer refuses null, while the optional keys are added afterwards only
 * when there is something to show. Colours and dates pass through small helpers that give the
 * empty string when the source has none.
 */
#include "Records.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace halvo::calendar {
namespace {

// Components outside 0..1 (extended colour spaces) must still give two digits,
// so each product is clamped; NaN counts as 0.
unsigned colorByte(double component) {
    // Truncates, does not round: 0.5 gives 127.5, then 127, written as 7F.
    double product = std::trunc(component * 255.0);
    // The negated test also catches NaN, which product <= 0 would let through to a cast that is
    // undefined for it.
    if (!(product > 0)) return 0;
    if (product > 255) return 255;
    return static_cast<unsigned>(product);
}

std::string colorText(const Calendar& calendar) {
    auto components = calendar.colorComponents();
    // Components past the third are ignored; with fewer than three there is no colour to write.
    if (!components || components->size() < 3) return "";
    // Holds exactly "#", six digits and the terminator, which fits because colorByte never exceeds
    // 255.
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", colorByte((*components)[0]),
                  colorByte((*components)[1]), colorByte((*components)[2]));
    return text;
}

std::string dateText(const std::optional<Instant>& date, const IsoFormatter& isoOut) {
    return date ? isoOut.format(*date) : "";
}

} // namespace

Value calendarJSON(const Calendar& calendar) {
    return Value{{"allowsModifications", calendar.allowsContentModifications()},
                 {"color", colorText(calendar)},
                 {"id", calendar.calendarIdentifier()},
                 {"source", calendar.sourceTitle().value_or("")},
                 {"title", calendar.title()}};
}

Value eventJSON(const Event& event, const IsoFormatter& isoOut) {
    // May be null, so both calendar keys below fall back to the empty string.
    auto calendar = event.calendar();
    Value record{{"id", event.eventIdentifier().value_or("")},
                 {"title", event.title().value_or("")},
                 {"start", dateText(event.startDate(), isoOut)},
                 {"end", dateText(event.endDate(), isoOut)},
                 {"allDay", event.isAllDay()},
                 {"calendar", calendar ? calendar->title() : ""},
                 {"calendarId", calendar ? calendar->calendarIdentifier() : ""}};
    if (auto location = event.location(); location && !location->empty())
        record["location"] = *location;
    if (auto notes = event.notes(); notes && !notes->empty()) record["notes"] = *notes;
    if (auto url = event.url()) record["url"] = *url;
    if (auto attendees = event.attendees(); attendees && !attendees->empty()) {
        Value names = Value::array();
        // Name first, then URL, then the empty string, so the array keeps one entry per attendee.
        for (const Attendee& a : *attendees)
            names.push_back(a.name ? *a.name : a.url.value_or(""));
        record["attendees"] = std::move(names);
    }
    if (event.hasRecurrenceRules()) record["recurring"] = true;
    return record;
}

} // namespace halvo::calendar
