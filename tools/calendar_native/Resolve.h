// Finding the calendar a person named with --calendar.
#pragma once

#include "store/EventStore.h"

#include <memory>
#include <optional>
#include <string>

namespace halvo::calendar {

// No name or an empty one: the default calendar for new events. Otherwise the
// first calendar whose identifier is the name, else the first whose title equals
// it ignoring case. Null when none; writability is the caller's concern.
std::shared_ptr<const Calendar> resolveCalendar(EventStore& store,
                                                const std::optional<std::string>& name);

} // namespace halvo::calendar
