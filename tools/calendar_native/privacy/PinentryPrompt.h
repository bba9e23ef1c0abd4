// The confirmation prompt shown by a pinentry program over the Assuan protocol.
#pragma once

#include "privacy/AccessRequest.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace halvo::calendar::privacy {

// The program named by `pinentry-program` in gpg-agent.conf of the GnuPG home,
// else /usr/bin/pinentry.
std::filesystem::path pinentryProgram(const std::filesystem::path& gnupgHome);

// Percent-escapes a text for an Assuan command line.
std::string assuanEscape(const std::string& text);

class PinentryPrompt final : public ConfirmationPrompt {
public:
    // `timeout`: how long the person has to answer; the program is ended after it.
    PinentryPrompt(std::filesystem::path program, std::chrono::seconds timeout);
    Answer confirm(const std::string& title, const std::string& description) override;

private:
    std::filesystem::path program_;
    std::chrono::seconds timeout_;
};

} // namespace halvo::calendar::privacy
