// The person's decision about calendar access, kept as one word in a file.
#pragma once

#include <filesystem>

namespace halvo::calendar::privacy {

// <data>/halvo/privacy/calendars
std::filesystem::path decisionFile(const std::filesystem::path& dataHome);

// 0 to 4 for the five known words; absent is 0 (not determined); any other
// content is a state outside the known table (-1).
int readDecision(const std::filesystem::path& file);

// Replaces the decision atomically; false when it could not be stored.
bool writeDecision(const std::filesystem::path& file, int state);

} // namespace halvo::calendar::privacy
