// iCalendar text read into a libical tree.
#pragma once

#include <libical/ical.h>
#include <memory>
#include <string_view>

namespace halvo::calendar::vdir {

struct ComponentFree {
    void operator()(icalcomponent* c) const;
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

// The VCALENDAR object, or none when the text is not one.
ComponentPtr parseCalendar(std::string_view text);

// A date or date-time property (`name`, with its TZID when `tzid` is not
// empty) as a content line ending in CRLF. libical writes no year after 3000;
// this writes every year from 1 to 9999.
std::string timeLine(const char* name, icaltimetype t, const std::string& tzid = {});

// One property as a folded content line ending in CRLF.
std::string propertyLine(icalproperty* property);

} // namespace halvo::calendar::vdir
