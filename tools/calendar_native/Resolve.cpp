#include "Resolve.h"

#include "Text.h"

namespace halvo::calendar {

std::shared_ptr<const Calendar> resolveCalendar(EventStore& store,
                                                const std::optional<std::string>& name) {
    if (!name || name->empty()) return store.defaultCalendarForNewEvents();
    auto calendars = store.calendars();
    // An identifier beats every title, also one earlier in the list.
    for (const auto& calendar : calendars)
        if (calendar->calendarIdentifier() == *name) return calendar;
    for (const auto& calendar : calendars)
        if (sameIgnoringCase(calendar->title(), *name)) return calendar;
    return nullptr;
}

} // namespace halvo::calendar
