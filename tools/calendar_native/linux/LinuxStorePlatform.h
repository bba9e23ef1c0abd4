// The calendar store as served on Linux: the privacy file for the decision,
// the confirmation prompt for a request, and the store of calendars.
#pragma once

#include "store/EventStore.h"

#include <string>

namespace halvo::calendar {

class LinuxStorePlatform final : public StorePlatform {
public:
    // `usageDescription` is the text the prompt shows the person.
    explicit LinuxStorePlatform(std::string usageDescription);
    AccessState authorizationStatusForEvents() override;
    std::shared_ptr<EventStore> makeStore() override;

private:
    std::string usageDescription_;
};

} // namespace halvo::calendar
