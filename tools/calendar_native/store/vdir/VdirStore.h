// The calendar store served from a vdir tree of iCalendar files.
#pragma once

#include "store/EventStore.h"
#include "store/vdir/VdirCalendar.h"

#include <filesystem>
#include <functional>

namespace halvo::calendar::vdir {

class VdirStore final : public EventStore {
public:
    using AccessRequest = std::function<void(AccessCompletion)>;

    // Opens the tree at `root`, laying out the first calendar when there is none.
    // With an `indexDir`, what the items hold is kept there between runs (a
    // cache the tree always overrules); without one every item is read.
    VdirStore(std::filesystem::path root, AccessRequest requestAccess,
              std::filesystem::path indexDir = {});

    void requestFullAccessToEvents(AccessCompletion completion) override;
    std::vector<std::shared_ptr<const Calendar>> calendars() override;
    std::shared_ptr<const Calendar> defaultCalendarForNewEvents() override;
    std::vector<std::shared_ptr<Event>>
    events(Instant start, Instant end,
           const std::vector<std::shared_ptr<const Calendar>>& onlyIn) override;
    std::shared_ptr<Event> eventWithIdentifier(const std::string& identifier) override;
    std::shared_ptr<Event> newEvent() override;
    void saveEvent(Event& event) override;
    void removeEvent(Event& event) override;

private:
    std::filesystem::path root_;
    AccessRequest requestAccess_;
    std::filesystem::path indexDir_;
    std::vector<std::shared_ptr<const VdirCalendar>> calendars_;
};

} // namespace halvo::calendar::vdir
