#include "linux/LinuxStorePlatform.h"

#include "linux/xdg.h"
#include "privacy/AccessRequest.h"
#include "privacy/PrivacyFile.h"

namespace halvo::calendar {
namespace {

// No prompt program is wired up yet, so a request is never answered.
class NoPrompt final : public privacy::ConfirmationPrompt {
public:
    Answer confirm(const std::string&, const std::string&) override { return Answer::NoAnswer; }
};

class UnavailableStore final : public EventStore {
public:
    explicit UnavailableStore(std::string usageDescription)
        : usageDescription_(std::move(usageDescription)) {}

    void requestFullAccessToEvents(AccessCompletion completion) override {
        privacy::requestFullAccess(std::make_shared<NoPrompt>(), privacy::decisionFile(dataHome()),
                                   usageDescription_, std::move(completion));
    }
    std::vector<std::shared_ptr<const Calendar>> calendars() override { return {}; }
    std::shared_ptr<const Calendar> defaultCalendarForNewEvents() override { return nullptr; }
    std::vector<std::shared_ptr<Event>>
    events(Instant, Instant, const std::vector<std::shared_ptr<const Calendar>>&) override {
        return {};
    }
    std::shared_ptr<Event> eventWithIdentifier(const std::string&) override { return nullptr; }
    std::shared_ptr<Event> newEvent() override { throw StoreError("not yet available"); }
    void saveEvent(Event&) override { throw StoreError("not yet available"); }
    void removeEvent(Event&) override { throw StoreError("not yet available"); }

private:
    std::string usageDescription_;
};

} // namespace

LinuxStorePlatform::LinuxStorePlatform(std::string usageDescription)
    : usageDescription_(std::move(usageDescription)) {}

int LinuxStorePlatform::authorizationStatusForEvents() {
    return privacy::readDecision(privacy::decisionFile(dataHome()));
}

std::shared_ptr<EventStore> LinuxStorePlatform::makeStore() {
    return std::make_shared<UnavailableStore>(usageDescription_);
}

} // namespace halvo::calendar
