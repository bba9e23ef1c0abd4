/*
 * Opens the calendar store in the user's XDG directories and connects it to the access prompt. The
 * status is read straight from the decision file, without opening a store. openStore hands the
 * store a callback that asks the person through PinentryPrompt and works on that same decision
 * file.
 */
#include "linux/XdgStoreOpener.h"

#include "linux/Xdg.h"
#include "pinentry/Pinentry.h"
#include "privacy/AccessRequest.h"
#include "privacy/PrivacyFile.h"
#include "store/vdir/VdirStore.h"

namespace halvo::calendar {
namespace {

// The person's answer must arrive before the tool stops waiting (120 seconds).
constexpr std::chrono::seconds kPromptTimeout{110};

// Adapts the pinentry dialog to the interface requestFullAccess expects.
class PinentryPrompt final : public privacy::ConfirmationPrompt {
public:
    Answer confirm(const std::string& title, const std::string& description) override {
        pinentry::Prompt prompt(pinentry::programFor(HALVO_PINENTRY_PROGRAM));
        switch (prompt.confirm({title, description, "Allow", "Don't Allow"}, kPromptTimeout)) {
        case pinentry::Answer::Confirmed:
            return Answer::Confirmed;
        case pinentry::Answer::Refused:
            return Answer::Refused;
        // Any outcome other than a clear yes or no is passed on as no answer, so it is not
        // mistaken for a refusal.
        default:
            return Answer::NoAnswer;
        }
    }
};

} // namespace

XdgStoreOpener::XdgStoreOpener(std::string usageDescription)
    : usageDescription_(std::move(usageDescription)) {}

AccessState XdgStoreOpener::authorizationStatusForEvents() {
    return privacy::readDecision(privacy::decisionFile(dataHome()));
}

std::shared_ptr<EventStore> XdgStoreOpener::openStore() {
    std::filesystem::path data = dataHome();
    // The callback holds its own copies of path and description, so it does not depend on this
    // opener still existing.
    auto request = [data, description = usageDescription_](EventStore::AccessCompletion done) {
        auto prompt = std::make_shared<PinentryPrompt>();
        privacy::requestFullAccess(std::move(prompt), privacy::decisionFile(data), description,
                                   std::move(done));
    };
    // Without a home to put it in, there is no index: every item is read.
    std::filesystem::path cache = cacheHome();
    // A relative path would put the index under whatever directory the tool was started in.
    std::filesystem::path index = cache.is_absolute() ? cache / "halvo" : std::filesystem::path();
    return std::make_shared<vdir::VdirStore>(data / "halvo" / "calendars", std::move(request),
                                             std::move(index));
}

} // namespace halvo::calendar
