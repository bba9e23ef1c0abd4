// The calendar store as opened on Linux, in the person's XDG homes: the privacy
// file for the decision, the confirmation prompt for a request, and the vdir
// store of calendars with its index in the cache.
#pragma once

#include "store/EventStore.h"

#include <string>

namespace halvo::calendar {

class XdgStoreOpener final : public StoreOpener {
public:
    // `usageDescription` is the text the prompt shows the person.
    explicit XdgStoreOpener(std::string usageDescription);
    AccessState authorizationStatusForEvents() override;
    std::shared_ptr<EventStore> openStore() override;

private:
    std::string usageDescription_;
};

} // namespace halvo::calendar
