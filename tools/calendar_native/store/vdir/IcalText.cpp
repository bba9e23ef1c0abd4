#include "store/vdir/IcalText.h"

#include <cstdlib>
#include <string>

namespace halvo::calendar::vdir {

ComponentPtr parseCalendar(std::string_view text) {
    std::string copy(text);
    ComponentPtr root(icalparser_parse_string(copy.c_str()));
    // libical keeps a global error state; one bad item must not colour the next.
    icalerror_clear_errno();
    if (!root || icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) return nullptr;
    return root;
}

std::string propertyLine(icalproperty* property) {
    char* raw = icalproperty_as_ical_string_r(property);
    std::string line = raw ? raw : "";
    std::free(raw);
    return line;
}

} // namespace halvo::calendar::vdir
