// An event of the vdir store: a copy of what one item (or one occurrence of a
// recurring item) held when it was read, plus the changes made since.
#pragma once

#include "store/EventStore.h"
#include "store/vdir/ItemEvent.h"
#include "store/vdir/VdirCalendar.h"

#include <ctime>
#include <filesystem>

namespace halvo::calendar::vdir {

class VdirEvent final : public Event {
public:
    // Which read values the person changed; only these are written back.
    enum Change : unsigned {
        TitleChange = 1,
        DatesChange = 2,
        LocationChange = 4,
        NotesChange = 8,
        UrlChange = 16,
        CalendarChange = 32,
    };

    std::shared_ptr<const Calendar> calendar_;
    std::optional<std::string> uid;
    // The item file's path, empty until saved; text rather than a path, which
    // costs allocations per copy and a listing makes thousands of events.
    std::string file;
    std::optional<std::time_t> recurrenceId;
    EventFields fields;
    std::vector<Alarm> newAlarms;
    unsigned changes = 0;

    std::optional<std::string> eventIdentifier() const override { return uid; }
    std::optional<std::string> title() const override { return fields.title; }
    std::optional<Instant> startDate() const override { return fields.start; }
    std::optional<Instant> endDate() const override { return fields.end; }
    bool isAllDay() const override { return fields.allDay; }
    std::shared_ptr<const Calendar> calendar() const override { return calendar_; }
    std::optional<std::string> location() const override { return fields.location; }
    std::optional<std::string> notes() const override { return fields.notes; }
    std::optional<std::string> url() const override { return fields.url; }
    std::optional<std::vector<Attendee>> attendees() const override { return fields.attendees; }
    bool hasRecurrenceRules() const override { return fields.recurring; }

    void setCalendar(std::shared_ptr<const Calendar> c) override {
        calendar_ = std::move(c);
        changes |= CalendarChange;
    }
    void setTitle(std::optional<std::string> t) override {
        fields.title = std::move(t);
        changes |= TitleChange;
    }
    void setStartDate(std::optional<Instant> s) override {
        fields.start = s;
        changes |= DatesChange;
    }
    void setEndDate(std::optional<Instant> e) override {
        fields.end = e;
        changes |= DatesChange;
    }
    void setAllDay(bool a) override {
        fields.allDay = a;
        changes |= DatesChange;
    }
    void setLocation(std::optional<std::string> l) override {
        fields.location = std::move(l);
        changes |= LocationChange;
    }
    void setNotes(std::optional<std::string> n) override {
        fields.notes = std::move(n);
        changes |= NotesChange;
    }
    void setURL(std::optional<std::string> u) override {
        fields.url = std::move(u);
        changes |= UrlChange;
    }
    void addAlarm(Alarm a) override { newAlarms.push_back(a); }
};

} // namespace halvo::calendar::vdir
