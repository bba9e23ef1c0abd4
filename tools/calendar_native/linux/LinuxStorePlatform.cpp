/*
 * Ties the calendar store to per-user files and a confirmation prompt. The status query and the
 * access request use the same decision file under the data home, so an answer recorded there is
 * what later queries read.
 */
#include "linux/LinuxStorePlatform.h"

#include "linux/xdg.h"
#include "privacy/AccessRequest.h"
#include "privacy/PinentryPrompt.h"
#include "privacy/PrivacyFile.h"
#include "store/vdir/VdirStore.h"

namespace halvo::calendar {
namespace {

// The person's answer must arrive before the tool stops waiting (120 seconds).
constexpr std::chrono::seconds kPromptTimeout{110};

} // namespace

LinuxStorePlatform::LinuxStorePlatform(std::string usageDescription)
    : usageDescription_(std::move(usageDescription)) {}

int LinuxStorePlatform::authorizationStatusForEvents() {
    return privacy::readDecision(privacy::decisionFile(dataHome()));
}

std::shared_ptr<EventStore> LinuxStorePlatform::makeStore() {
    std::filesystem::path data = dataHome();
    // Captures the path and the description by value, since the store keeps this callback and may
    // run it after this object is gone. The prompt is made only when access is requested.
    auto request = [data, description = usageDescription_](EventStore::AccessCompletion done) {
        auto prompt = std::make_shared<privacy::PinentryPrompt>(
            privacy::pinentryProgram(gnupgHome()), kPromptTimeout);
        privacy::requestFullAccess(std::move(prompt), privacy::decisionFile(data), description,
                                   std::move(done));
    };
    return std::make_shared<vdir::VdirStore>(data / "halvo" / "calendars", std::move(request));
}

} // namespace halvo::calendar
