// The events one item of a collection holds, as the store reads them: per UID
// the event, the overrides of its single occurrences, and the occurrences a
// range selects.
#pragma once

#include "store/EventStore.h"
#include "store/vdir/IcalText.h"
#include "store/vdir/OccurrenceBudget.h"

#include <ctime>
#include <memory>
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
    // For a recurring event: the start the occurrence has in the series (its
    // RECURRENCE-ID), which names it for changes and removals.
    std::optional<std::time_t> recurrenceId;
};

// One event of an item: the VEVENTs that share one UID.
struct ItemEvent {
    std::shared_ptr<icalcomponent> root; // the whole item, shared by its events
    std::string uid;
    icalcomponent* master = nullptr; // the VEVENT without RECURRENCE-ID, if any
    std::vector<icalcomponent*> overrides;
    // Every VEVENT of the item, in file order; shared by its events, since a
    // file may hold thousands of them.
    std::shared_ptr<const std::vector<icalcomponent*>> events;

    bool recurring() const;
    // The occurrences that start before `to` and end after `from` (a
    // zero-length one: lies in [from, to)), in start order; as many as
    // `budget` allows, taken from it.
    std::vector<Occurrence> occurrences(std::time_t from, std::time_t to,
                                        OccurrenceBudget& budget) const;
    // The earliest occurrence that is left, if any.
    std::optional<Occurrence> firstOccurrence() const;
    // The VEVENT that holds an occurrence: its override, else the master.
    icalcomponent* overrideFor(std::time_t recurrenceId) const;
    // A start of the series written as the master's DTSTART is written (UTC,
    // zone, floating or date): the form of its RECURRENCE-ID and EXDATE lines.
    std::string seriesTimeLine(const char* name, std::time_t start) const;
    // Whether a VEVENT of the item belongs to this event.
    bool holds(icalcomponent* ev) const;
};

// Whether a placed occurrence lies in [from, to) as ItemEvent::occurrences selects.
bool selected(const EventFields& f, std::time_t from, std::time_t to);

// Every event of the item, in the order their UIDs first appear; empty when the
// text is not an iCalendar object whose events all have a UID and a start, or
// when it goes beyond the bounds of one item.
std::vector<ItemEvent> readItemEvents(std::string_view text);

} // namespace halvo::calendar::vdir
