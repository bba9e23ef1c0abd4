// One item of a collection as the store reads it: its event, the overrides of
// single occurrences, and the occurrences a range selects.
#pragma once

#include "store/EventStore.h"
#include "store/vdir/IcalText.h"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace halvo::calendar::vdir {

// The readable part of one VEVENT.
struct EventFields {
    std::optional<std::string> title, location, notes, url;
    std::optional<Instant> start, end;
    bool allDay = false;
    std::optional<std::vector<Attendee>> attendees;
    bool recurring = false;
};

struct Occurrence {
    EventFields fields;
    // For a recurring item: the start the occurrence has in the series (its
    // RECURRENCE-ID), which names it for changes and removals.
    std::optional<std::time_t> recurrenceId;
};

struct Item {
    ComponentPtr root;
    std::string uid;
    icalcomponent* master = nullptr; // the VEVENT without RECURRENCE-ID, if any
    std::vector<icalcomponent*> overrides;
    std::vector<icalcomponent*> events; // every VEVENT of the item, in file order

    bool recurring() const;
    // The occurrences that start before `to` and end after `from` (a
    // zero-length one: lies in [from, to)), in start order.
    std::vector<Occurrence> occurrences(std::time_t from, std::time_t to) const;
    // The earliest occurrence that is left, if any.
    std::optional<Occurrence> firstOccurrence() const;
    // The VEVENT that holds an occurrence: its override, else the master.
    icalcomponent* overrideFor(std::time_t recurrenceId) const;
    // A start of the series written as the master's DTSTART is written (UTC,
    // zone, floating or date): the form of its RECURRENCE-ID and EXDATE values.
    icalproperty* seriesTimeProperty(icalproperty_kind kind, std::time_t start) const;
};

// The item, or none when the text is not an iCalendar object with an event that
// has a UID and a start.
std::optional<Item> readItem(std::string_view text);

// Instants on the store's whole-second time line.
Instant instantOf(std::time_t t);
std::time_t secondsOf(Instant i);

} // namespace halvo::calendar::vdir
