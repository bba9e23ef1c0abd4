#include "store/vdir/VdirCalendar.h"

#include "file/DurableFile.h"
#include "io/WriteAll.h"
#include "store/vdir/Files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace halvo::calendar::vdir {
namespace {

// Read with readdir rather than directory_iterator: a collection may hold
// tens of thousands of items, and a path object per entry costs more than the
// rest of the listing.
std::vector<std::string> sortedNames(const fs::path& dir, bool wantDirectories) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* entry = ::readdir(d)) {
        if (entry->d_name[0] == '.') continue;
        unsigned char type = entry->d_type;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            // What a link leads to, as a listing that follows links sees it.
            struct stat st {};
            if (::fstatat(::dirfd(d), entry->d_name, &st, 0) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == (wantDirectories ? DT_DIR : DT_REG)) names.emplace_back(entry->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The file's text without one trailing line feed; none when it cannot be read.
std::optional<std::string> readLine(const fs::path& file) {
    std::optional<std::string> text = readFile(file);
    if (text && text->ends_with('\n')) text->pop_back();
    return text;
}

bool writeSmallFile(const fs::path& file, const std::string& text) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = io::writeAll(fd, text) && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

} // namespace

void ensureLayout(const fs::path& root) {
    std::error_code ec;
    if (fs::exists(root, ec) || ec) return;
    fs::create_directories(root.parent_path(), ec);
    // Built aside and renamed into place, so two first runs at once cannot both
    // fill the root, and no run ever sees half of it.
    std::string staging = root.parent_path() / file::hiddenName(root.filename(), ".new-XXXXXX");
    if (!::mkdtemp(staging.data())) return;
    fs::path calendar = fs::path(staging) / "local" / "calendar";
    fs::create_directories(calendar, ec);
    // Only a whole layout is put in place: a half-written one (a full disk)
    // would be an existing root, which no later run may change.
    if (!ec && writeSmallFile(calendar / "displayname", "Calendar\n") &&
        writeSmallFile(fs::path(staging) / "default", "local/calendar\n") &&
        ::chmod(staging.c_str(), 0700) == 0 && std::rename(staging.c_str(), root.c_str()) == 0) {
        file::syncDirectory(root.parent_path());
        return;
    }
    fs::remove_all(staging, ec);
}

std::vector<std::shared_ptr<const VdirCalendar>> readCollections(const fs::path& root) {
    std::vector<std::shared_ptr<const VdirCalendar>> out;
    for (const std::string& account : sortedNames(root, true)) {
        for (const std::string& collection : sortedNames(root / account, true)) {
            auto cal = std::make_shared<VdirCalendar>();
            cal->dir = root / account / collection;
            cal->id = account + "/" + collection;
            cal->account = account;
            cal->name = readLine(cal->dir / "displayname").value_or(collection);
            if (std::optional<std::string> color = readLine(cal->dir / "color"))
                cal->color = parseColor(*color);
            std::error_code ec;
            cal->readOnly = fs::exists(cal->dir / "read-only", ec);
            out.push_back(std::move(cal));
        }
    }
    return out;
}

std::optional<std::string> defaultIdentifier(const fs::path& root) {
    std::optional<std::string> text = readFile(root / "default");
    if (!text) return std::nullopt;
    std::string line = text->substr(0, text->find('\n'));
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

std::optional<std::vector<double>> parseColor(std::string text) {
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::nullopt;
    std::vector<double> components;
    for (std::size_t i = 1; i < text.size(); i += 2) {
        int value = 0;
        for (char c : text.substr(i, 2)) {
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0) return std::nullopt;
            value = value * 16 + digit;
        }
        components.push_back(value / 255.0);
    }
    if (components.size() == 3) components.push_back(1.0);
    return components;
}

std::vector<std::string> itemNames(const fs::path& dir) {
    std::vector<std::string> names = sortedNames(dir, false);
    std::erase_if(names, [](const std::string& n) { return !isItemName(n); });
    return names;
}

bool isItemName(std::string_view name) {
    return name.size() > 4 && name.ends_with(".ics") && name[0] != '.' &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

} // namespace halvo::calendar::vdir
