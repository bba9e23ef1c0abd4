// iCalendar text read into a libical tree.
#pragma once

#include <libical/ical.h>
#include <memory>
#include <string_view>

namespace halvo::calendar::vdir {

struct ComponentFree {
    void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

// The VCALENDAR object, or none when the text is not one.
ComponentPtr parseCalendar(std::string_view text);

// One property as a folded content line ending in CRLF.
std::string propertyLine(icalproperty* property);

} // namespace halvo::calendar::vdir
