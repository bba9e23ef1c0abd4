// Per-user locations after the XDG Base Directory rules.
#pragma once

#include <filesystem>

namespace halvo::calendar {

// $HOME, else the home directory of the user's account.
std::filesystem::path homeDirectory();

// XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::filesystem::path dataHome();

// XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache.
std::filesystem::path cacheHome();

} // namespace halvo::calendar
