#include "privacy/AccessRequest.h"

#include "privacy/PrivacyFile.h"

#include <thread>

namespace halvo::calendar::privacy {

namespace {

// The system's own question comes first, as the platform's prompt asks it;
// the application's usage text follows.
constexpr const char* kQuestion =
    "\u201cHalvo Brenn\u201d would like full access to your calendars.";

} // namespace

void requestFullAccess(std::shared_ptr<ConfirmationPrompt> prompt,
                       std::filesystem::path decisionFile, std::string description,
                       EventStore::AccessCompletion completion) {
    // Detached: the waiting side may give up first, and the process must then
    // be free to end without joining a prompt that nobody answers.
    std::thread([prompt = std::move(prompt), file = std::move(decisionFile),
                 description = kQuestion + ("\n\n" + description),
                 completion = std::move(completion)] {
        switch (prompt->confirm("Halvo Brenn", description)) {
        case ConfirmationPrompt::Answer::Confirmed:
            // The person said yes; a decision that could not be stored only means
            // they will be asked again next time.
            writeDecision(file, AccessState::FullAccess);
            return completion(true, std::nullopt);
        case ConfirmationPrompt::Answer::Refused:
            writeDecision(file, AccessState::Denied);
            return completion(false, std::nullopt);
        case ConfirmationPrompt::Answer::NoAnswer:
            break;
        }
        completion(false, "no answer");
    }).detach();
}

} // namespace halvo::calendar::privacy
