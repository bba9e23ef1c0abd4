// An in-memory calendar store that behaves like the real one where the
// commands can tell: copies out, saves and removals commit, refusals as errors.
#pragma once

#include "store/EventStore.h"

#include <functional>
#include <thread>

namespace halvo::calendar::fakes {

// The fields are public and mutable so that a test can adjust a calendar after adding it, while
// commands see it only through the const interface. A calendar has no color unless the test sets
// one.
struct FakeCalendar final : Calendar {
    std::string id, name;
    std::optional<std::string> source = "Local";
    std::optional<std::vector<double>> color;
    bool writable = true;

    FakeCalendar(std::string id_, std::string name_, bool writable_ = true)
        : id(std::move(id_)), name(std::move(name_)), writable(writable_) {}
    std::string calendarIdentifier() const override { return id; }
    std::string title() const override { return name; }
    std::optional<std::string> sourceTitle() const override { return source; }
    std::optional<std::vector<double>> colorComponents() const override { return color; }
    bool allowsContentModifications() const override { return writable; }
};

// A plain value: copying it gives an independent event, except that the copies share the calendar
// object. The store relies on this to hand out copies. No setter covers id, which the store
// assigns.
struct FakeEvent final : Event {
    std::optional<std::string> id, title_, location_, notes_, url_;
    std::optional<Instant> start, end;
    bool allDay = false, recurring = false;
    std::shared_ptr<const Calendar> calendar_;
    std::optional<std::vector<Attendee>> attendees_;
    std::vector<Alarm> alarms;

    std::optional<std::string> eventIdentifier() const override { return id; }
    std::optional<std::string> title() const override { return title_; }
    std::optional<Instant> startDate() const override { return start; }
    std::optional<Instant> endDate() const override { return end; }
    bool isAllDay() const override { return allDay; }
    std::shared_ptr<const Calendar> calendar() const override { return calendar_; }
    std::optional<std::string> location() const override { return location_; }
    std::optional<std::string> notes() const override { return notes_; }
    std::optional<std::string> url() const override { return url_; }
    std::optional<std::vector<Attendee>> attendees() const override { return attendees_; }
    bool hasRecurrenceRules() const override { return recurring; }

    void setCalendar(std::shared_ptr<const Calendar> c) override { calendar_ = std::move(c); }
    void setTitle(std::optional<std::string> t) override { title_ = std::move(t); }
    void setStartDate(std::optional<Instant> s) override { start = s; }
    void setEndDate(std::optional<Instant> e) override { end = e; }
    void setAllDay(bool a) override { allDay = a; }
    void setLocation(std::optional<std::string> l) override { location_ = std::move(l); }
    void setNotes(std::optional<std::string> n) override { notes_ = std::move(n); }
    void setURL(std::optional<std::string> u) override { url_ = std::move(u); }
    void addAlarm(Alarm a) override { alarms.push_back(a); }
};

// Keeps events by value in stored and gives commands copies, so a change reaches the store only
// through saveEvent or removeEvent. Tests fill the lists, set the refusal fields or replace
// answerRequest beforehand, then read the counters to see what a command asked for.
class FakeStore final : public EventStore {
public:
    std::vector<std::shared_ptr<FakeCalendar>> calendarList;
    std::shared_ptr<FakeCalendar> defaultCalendar;
    std::vector<FakeEvent> stored; // store order
    // Answers an access request; by default grants from another thread.
    std::function<void(AccessCompletion)> answerRequest = [](AccessCompletion done) {
        // The completion moves into the thread because answerRequest may return before it is
        // called. The detached thread makes the caller cope with an answer from another thread at
        // a later time.
        std::thread([done = std::move(done)] { done(true, std::nullopt); }).detach();
    };
    int requests = 0;
    // Shared by addEvent and saveEvent, so seeded and newly saved events draw from one sequence:
    // E1, E2 and so on.
    int nextId = 1;
    std::optional<std::string> refuseSaves;    // description of a forced refusal
    std::optional<std::string> refuseRemovals; // likewise for removals
    int writes = 0;                            // saves and removals asked for
    int rangeQueries = 0;

    // Returns the very object kept in the list, so a test can still set its color or source
    // through the pointer.
    std::shared_ptr<FakeCalendar> addCalendar(std::string id, std::string name,
                                              bool writable = true) {
        calendarList.push_back(
            std::make_shared<FakeCalendar>(std::move(id), std::move(name), writable));
        return calendarList.back();
    }

    // Seeds an event directly: saveEvent's checks do not apply, so a read-only calendar is
    // accepted, and writes is not counted. The returned reference points into the vector and may
    // dangle after the next addEvent or the saving of a new event.
    FakeEvent& addEvent(std::string title, Instant start, Instant end,
                        std::shared_ptr<const Calendar> calendar) {
        FakeEvent e;
        e.id = "E" + std::to_string(nextId++);
        e.title_ = std::move(title);
        e.start = start;
        e.end = end;
        e.calendar_ = std::move(calendar);
        stored.push_back(std::move(e));
        return stored.back();
    }

    // The pointer refers to the stored event itself, not a copy, and holds only until stored grows
    // or loses an element. An event without an id matches nothing.
    FakeEvent* find(const std::string& id) {
        for (auto& e : stored)
            if (e.id == id) return &e;
        return nullptr;
    }

    void requestFullAccessToEvents(AccessCompletion completion) override {
        // Counted before answering, so a request that never gets an answer still shows.
        ++requests;
        answerRequest(std::move(completion));
    }

    std::vector<std::shared_ptr<const Calendar>> calendars() override {
        return {calendarList.begin(), calendarList.end()};
    }
    std::shared_ptr<const Calendar> defaultCalendarForNewEvents() override {
        return defaultCalendar;
    }

    std::vector<std::shared_ptr<Event>>
    events(Instant from, Instant to,
           const std::vector<std::shared_ptr<const Calendar>>& onlyIn) override {
        ++rangeQueries;
        std::vector<std::shared_ptr<Event>> out;
        for (const auto& e : stored) {
            // An empty filter means all calendars. Otherwise the first entry alone is compared, by
            // pointer and not by identifier, so it must be a calendar object this store handed
            // out.
            if (!onlyIn.empty() && e.calendar_ != onlyIn.front()) continue;
            // The range is half-open. For 10 to 12, an event from 9 to 11 is in and one from 9 to
            // 10 is out, as it ends where the range starts. Zero-length events need their own
            // test: one at 10 is in, though its end is not after 10, and one at 12 is out. Both
            // dates are dereferenced, so stored events must have them.
            bool inRange = *e.start == *e.end ? (*e.start >= from && *e.start < to)
                                              : (*e.start<to&& * e.end> from);
            if (inRange) out.push_back(std::make_shared<FakeEvent>(e));
        }
        return out;
    }

    std::shared_ptr<Event> eventWithIdentifier(const std::string& identifier) override {
        // The caller gets a copy and may change it freely; without a save the stored event keeps
        // its values. An unknown identifier gives null.
        if (FakeEvent* e = find(identifier)) return std::make_shared<FakeEvent>(*e);
        return nullptr;
    }

    // The event has no id yet, which is how saveEvent tells an insertion from an update.
    std::shared_ptr<Event> newEvent() override { return std::make_shared<FakeEvent>(); }

    void saveEvent(Event& event) override {
        // Casting to a reference throws std::bad_cast for an Event of another class, so only
        // events made by this fake can be saved.
        auto& e = dynamic_cast<FakeEvent&>(event);
        // Counted before the checks, so a refused save is included; writes being 0 proves that no
        // save or removal was even tried.
        ++writes;
        if (refuseSaves) throw StoreError(*refuseSaves);
        if (!e.calendar_ || !e.calendar_->allowsContentModifications())
            throw StoreError("The calendar is read-only.");
        // Has to come before the comparison below, which dereferences end. A missing start gives
        // the same message as a reversed range, while equal start and end are accepted.
        if (!e.end) throw StoreError("No end date has been set.");
        if (!e.start || *e.end < *e.start)
            throw StoreError("The start date must be before the end date.");
        if (!e.id) {
            // The id is set on the caller's event before it is copied into stored, so both carry
            // it and the command can report it after the save.
            e.id = "E" + std::to_string(nextId++);
            stored.push_back(e);
        } else if (FakeEvent* old = find(*e.id)) {
            *old = e;
        }
    }

    void removeEvent(Event& event) override {
        auto& e = dynamic_cast<FakeEvent&>(event);
        ++writes;
        if (refuseRemovals) throw StoreError(*refuseRemovals);
        if (!e.calendar_ || !e.calendar_->allowsContentModifications())
            throw StoreError("The calendar is read-only.");
        // Matches by id because the caller holds a copy, not the stored object. When no id
        // matches, nothing is removed and no error is raised.
        std::erase_if(stored, [&](const FakeEvent& s) { return s.id == e.id; });
    }
};

// Stands in for the permission check and the opening of the store. The store exists from the start
// and every opening returns that same one, so a test can fill it before the command runs and
// inspect it afterwards; storesMade counts openings, not objects.
class FakeStoreOpener final : public StoreOpener {
public:
    AccessState status = AccessState::FullAccess;
    int storesMade = 0;
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();

    AccessState authorizationStatusForEvents() override { return status; }
    std::shared_ptr<EventStore> openStore() override {
        ++storesMade;
        return store;
    }
};

} // namespace halvo::calendar::fakes
