// Which pinentry program is used: the one gpg-agent would start.
#pragma once

#include <filesystem>

namespace halvo::pinentry {

// GNUPGHOME when set, else ~/.gnupg.
std::filesystem::path gnupgHome();

// The program named by `pinentry-program` in gpg-agent.conf of the GnuPG home,
// else /usr/bin/pinentry.
std::filesystem::path programFor(const std::filesystem::path& gnupgHome);

// A regular file this process may execute.
bool isRunnable(const std::filesystem::path& program);

} // namespace halvo::pinentry
