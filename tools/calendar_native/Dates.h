// Reading dates from options and writing them in the output.
#pragma once

#include "store/EventStore.h"

#include <string>

namespace halvo::calendar {

// An exact instant with its zone ("Z" or ±hh:mm, with or without a fraction of
// the second), or a wall-clock reading in the process's time zone
// (yyyy-MM-ddTHH:mm:ss, yyyy-MM-ddTHH:mm, yyyy-MM-dd HH:mm, yyyy-MM-dd).
// Ends the command (status 1) when the text is none of these.
Instant parseDate(const std::string& text);

// The output form of every date: ISO 8601 internet date-time in the local zone
// with its offset, whole seconds ("Z" when the offset is zero).
class IsoFormatter {
public:
    // Takes the process's time zone as it is now.
    IsoFormatter();
    std::string format(Instant instant) const;
};

} // namespace halvo::calendar
