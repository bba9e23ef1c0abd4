// Asking the person for full calendar access and remembering the answer.
#pragma once

#include "store/EventStore.h"

#include <filesystem>
#include <memory>
#include <string>

namespace halvo::calendar::privacy {

// A yes/no confirmation shown to the person.
class ConfirmationPrompt {
public:
    enum class Answer { Confirmed, Refused, NoAnswer };
    virtual ~ConfirmationPrompt() = default;
    // Blocks until the person answers or the prompt gives up; never throws.
    virtual Answer confirm(const std::string& title, const std::string& description) = 0;
};

// Shows the prompt on a thread of its own and reports through the completion:
// confirmed stores full access and grants; refused stores denied; anything
// else leaves the decision as it was and does not grant.
void requestFullAccess(std::shared_ptr<ConfirmationPrompt> prompt,
                       std::filesystem::path decisionFile, std::string description,
                       EventStore::AccessCompletion completion);

} // namespace halvo::calendar::privacy
