// Which pinentry program asks the person: one that only root or the build
// chose. A program the person's other programs could name (in gpg-agent.conf,
// GNUPGHOME or any variable) would run as a descendant of the host and pass
// every check that trusts the host's descendants.
#pragma once

#include <filesystem>
#include <string_view>

namespace halvo::pinentry {

// The system's pinentry: Debian's alternative, which root chooses.
inline constexpr const char* kSystemProgram = "/usr/bin/pinentry";

// `configured` (the build's setting) when it is an absolute path, else the
// system's pinentry.
std::filesystem::path programFor(std::string_view configured);

// A regular file this process may execute.
bool isRunnable(const std::filesystem::path& program);

} // namespace halvo::pinentry
