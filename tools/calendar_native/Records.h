// The JSON records of one calendar and one event, as every command writes them.
#pragma once

#include "Dates.h"
#include "Json.h"
#include "store/EventStore.h"

namespace halvo::calendar {

// "allowsModifications", "color", "id", "source", "title".
Value calendarJSON(const Calendar& calendar);

// The seven keys always, "location", "notes", "url", "attendees" and "recurring"
// only when the event has them; dates written by `isoOut`.
Value eventJSON(const Event& event, const IsoFormatter& isoOut);

} // namespace halvo::calendar
