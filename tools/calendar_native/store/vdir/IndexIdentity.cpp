/*
 * Joins the index format's magic, stamps of the running executable and of zone files, the zone
 * variables and the collection into one text, in a fixed order, so that two identities can be
 * compared as plain strings.
 */
#include "store/vdir/IndexIdentity.h"

#include "file/FileStamp.h"
#include "store/vdir/IndexCodec.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace halvo::calendar::vdir {
namespace {

// A file without a stamp still adds its path and "none", so its later appearance changes the
// identity.
std::string stampText(const fs::path& file) {
    std::string out = file.string();
    struct stat st {};
    // lstat looks at the link itself: pointing /etc/localtime at another zone shows in the text
    // through the link's target.
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        out.append(" -> ").append(fs::read_symlink(file, ec).string());
    }
    std::optional<file::FileStamp> s = file::stampOf(file.c_str());
    if (!s) return out.append(" none");
    for (std::int64_t v : s->values)
        out.append(" ").append(std::to_string(v));
    return out;
}

} // namespace

std::string indexIdentity(std::string_view collection) {
    std::string id(kIndexMagic);
    id.append(stampText("/proc/self/exe")).append("\n");
    // The C library looks a relative TZ up under TZDIR, and a TZ without
    // rules of its own takes them from posixrules there; libical and ICU keep
    // to their built-in places.
    const char* tzdir = std::getenv("TZDIR");
    fs::path zones = tzdir && *tzdir ? fs::path(tzdir) : fs::path("/usr/share/zoneinfo");
    // An empty TZDIR selects the default directory, yet reads differently here from an unset one.
    id.append(tzdir ? "TZDIR=" : "TZDIR unset").append(tzdir ? tzdir : "").append("\n");
    const char* tz = std::getenv("TZ");
    id.append(tz ? "TZ=" : "TZ unset").append(tz ? tz : "");
    if (tz) {
        // ":Europe/Paris" is stamped as Europe/Paris under `zones`; an empty name or one with ".."
        // adds no stamp.
        std::string name = tz[0] == ':' ? tz + 1 : tz;
        if (!name.empty() && name.find("..") == std::string::npos)
            id.append(" ").append(stampText(name[0] == '/' ? fs::path(name) : zones / name));
        id.append("\n").append(stampText(zones / "posixrules"));
    }
    id.append("\n").append(stampText("/etc/localtime")).append("\n");
    id.append(stampText(zones / "tzdata.zi")).append("\n");
    if (zones != "/usr/share/zoneinfo")
        id.append(stampText("/usr/share/zoneinfo/tzdata.zi")).append("\n");
    id += collection;
    return id;
}

} // namespace halvo::calendar::vdir
