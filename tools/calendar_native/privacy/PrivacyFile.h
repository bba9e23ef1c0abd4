// The person's decision about calendar access, kept as one word in a file.
#pragma once

#include "store/EventStore.h"

#include <filesystem>

namespace halvo::calendar::privacy {

// <data>/halvo/privacy/calendars
std::filesystem::path decisionFile(const std::filesystem::path& dataHome);

// The state of the word the file holds; no file is NotDetermined, and any
// other content is Unknown.
AccessState readDecision(const std::filesystem::path& file);

// Replaces the decision atomically; false when it could not be stored, as
// for a state that has no word.
bool writeDecision(const std::filesystem::path& file, AccessState state);

} // namespace halvo::calendar::privacy
