// The calendar store as the tool sees it: calendars, events, attendees, alarms
// and the access decision. Backends implement these interfaces; the commands
// never see anything else of the platform.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvo::calendar {

// A point on the absolute time line, in microseconds since 1970 (UTC): every
// year the date forms can name (0000 to 9999) fits many times over.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// An error the store reports from a save or a removal; what() is its
// human-readable description, passed to the person unchanged.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Calendar {
public:
    virtual ~Calendar() = default;
    virtual std::string calendarIdentifier() const = 0;
    virtual std::string title() const = 0;
    // Title of the account that holds the calendar; none when the store knows no source.
    virtual std::optional<std::string> sourceTitle() const = 0;
    // Colour components in the colour's own space, alpha last; none without a colour.
    virtual std::optional<std::vector<double>> colorComponents() const = 0;
    virtual bool allowsContentModifications() const = 0;
};

struct Attendee {
    std::optional<std::string> name;
    std::optional<std::string> url; // absolute string
};

struct Alarm {
    double relativeOffset = 0; // seconds from the start, negative before it
};

class Event {
public:
    virtual ~Event() = default;

    // Absent until the store has saved the event.
    virtual std::optional<std::string> eventIdentifier() const = 0;
    virtual std::optional<std::string> title() const = 0;
    virtual std::optional<Instant> startDate() const = 0;
    virtual std::optional<Instant> endDate() const = 0;
    virtual bool isAllDay() const = 0;
    virtual std::shared_ptr<const Calendar> calendar() const = 0;
    virtual std::optional<std::string> location() const = 0;
    virtual std::optional<std::string> notes() const = 0;
    virtual std::optional<std::string> url() const = 0; // absolute string
    virtual std::optional<std::vector<Attendee>> attendees() const = 0;
    virtual bool hasRecurrenceRules() const = 0;

    virtual void setCalendar(std::shared_ptr<const Calendar> calendar) = 0;
    virtual void setTitle(std::optional<std::string> title) = 0;
    virtual void setStartDate(std::optional<Instant> start) = 0;
    virtual void setEndDate(std::optional<Instant> end) = 0;
    virtual void setAllDay(bool allDay) = 0;
    virtual void setLocation(std::optional<std::string> location) = 0;
    virtual void setNotes(std::optional<std::string> notes) = 0;
    virtual void setURL(std::optional<std::string> url) = 0;
    virtual void addAlarm(Alarm alarm) = 0;
};

class EventStore {
public:
    // Runs exactly once, on a thread other than the caller's.
    using AccessCompletion = std::function<void(bool granted, std::optional<std::string> error)>;

    virtual ~EventStore() = default;

    virtual void requestFullAccessToEvents(AccessCompletion completion) = 0;

    // Every event calendar, read-only ones included, in a stable order.
    virtual std::vector<std::shared_ptr<const Calendar>> calendars() = 0;
    virtual std::shared_ptr<const Calendar> defaultCalendarForNewEvents() = 0;

    // The events (occurrences of recurring ones included) of [start, end), from all
    // calendars when `onlyIn` is empty, else from the one calendar it holds.
    virtual std::vector<std::shared_ptr<Event>>
    events(Instant start, Instant end,
           const std::vector<std::shared_ptr<const Calendar>>& onlyIn) = 0;

    virtual std::shared_ptr<Event> eventWithIdentifier(const std::string& identifier) = 0;

    // A new, unsaved event of this store.
    virtual std::shared_ptr<Event> newEvent() = 0;

    // Both change only the given occurrence ("this event"); both commit at once.
    // They throw StoreError when the store refuses.
    virtual void saveEvent(Event& event) = 0;
    virtual void removeEvent(Event& event) = 0;
};

// The person's decision about calendar access. Unknown stands for every state
// the tool does not know.
enum class AccessState : int {
    Unknown = -1,
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    FullAccess = 3,
    WriteOnly = 4,
};

// What opens the store the commands use: the access decision, readable before
// any store is open, and the opening of the one store of the process.
class StoreOpener {
public:
    virtual ~StoreOpener() = default;
    virtual AccessState authorizationStatusForEvents() = 0;
    virtual std::shared_ptr<EventStore> openStore() = 0;
};

} // namespace halvo::calendar
