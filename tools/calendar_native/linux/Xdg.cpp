/*
 * Finds per-user directories from the environment, with the data and cache locations falling back
 * to the home directory lookup.
 */
#include "linux/Xdg.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace halvo::calendar {

std::filesystem::path homeDirectory() {
    // An empty HOME counts as unset, so the account database is asked next.
    if (const char* h = std::getenv("HOME"); h && h[0] != '\0') return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

std::filesystem::path dataHome() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
    return homeDirectory() / ".local" / "share";
}

std::filesystem::path cacheHome() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return xdg;
    return homeDirectory() / ".cache";
}

} // namespace halvo::calendar
