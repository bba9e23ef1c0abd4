/*
 * Builds the data directory path from the environment, or from the user's home when the variable
 * is unset or relative.
 */
#include "linux/xdg.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace halvo::calendar {

std::filesystem::path dataHome() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
    std::filesystem::path home;
    // An empty HOME counts as unset.
    if (const char* h = std::getenv("HOME"); h && h[0] != '\0') {
        home = h;
    } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    return home / ".local" / "share";
}

} // namespace halvo::calendar
