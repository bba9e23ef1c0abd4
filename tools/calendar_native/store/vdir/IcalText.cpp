/*
 * Parses iCalendar text into an owned libical tree and writes single properties back as text
 * lines. Strings that libical's `_r` functions return belong to the caller, so they are copied and
 * freed here.
 */
#include "store/vdir/IcalText.h"

#include "store/vdir/Zones.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace halvo::calendar::vdir {

void ComponentFree::operator()(icalcomponent* c) const {
    // Has to run before the free, while the component still exists.
    forgetDefinitionsOf(c);
    icalcomponent_free(c);
}

ComponentPtr parseCalendar(std::string_view text) {
    // The parser needs a terminating zero, which a string_view does not promise.
    std::string copy(text);
    ComponentPtr root(icalparser_parse_string(copy.c_str()));
    // libical keeps a global error state; one bad item must not colour the next.
    icalerror_clear_errno();
    if (!root || icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) return nullptr;
    return root;
}

std::string timeLine(const char* name, icaltimetype t, const std::string& tzid) {
    std::string line = name;
    if (!tzid.empty()) {
        icalparameter* param = icalparameter_new_tzid(tzid.c_str());
        char* text = icalparameter_as_ical_string_r(param);
        line += ";";
        line += text ? text : "";
        std::free(text);
        icalparameter_free(param);
    }
    char value[32];
    // 5 March 2024 gives ";VALUE=DATE:20240305" as a date, and ":20240305T093000Z" as 09:30 UTC.
    if (t.is_date) {
        std::snprintf(value, sizeof value, ";VALUE=DATE:%04d%02d%02d", t.year, t.month, t.day);
    } else {
        std::snprintf(value, sizeof value, ":%04d%02d%02dT%02d%02d%02d%s", t.year, t.month, t.day,
                      t.hour, t.minute, t.second, icaltime_is_utc(t) ? "Z" : "");
    }
    return line + value + "\r\n";
}

std::string propertyLine(icalproperty* property) {
    char* raw = icalproperty_as_ical_string_r(property);
    std::string line = raw ? raw : "";
    std::free(raw);
    return line;
}

} // namespace halvo::calendar::vdir
