/*
 * Replaces files in steps ordered for crashes: the bytes go to a temporary file and are flushed, a
 * rename puts it in place, and the directory is flushed last. Before the rename the old file is
 * untouched; after it the new one is complete.
 */
#include "linux/DurableFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo::calendar {

std::string hiddenName(const std::filesystem::path& name, const char* suffix) {
    std::string out = ".";
    out += name.string();
    out += suffix;
    return out;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that makes no progress counts as failure, so the loop cannot spin forever.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void syncDirectory(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::optional<std::filesystem::path> writeTemporary(const std::filesystem::path& file,
                                                    std::string_view bytes, mode_t mode) {
    // Kept in the same directory because a rename is atomic only within one file system. For
    // "a.ics" the pattern is ".a.ics.tmp-XXXXXX", and mkostemp fills in the real name in place.
    std::string pattern = file.parent_path() / hiddenName(file.filename(), ".tmp-XXXXXX");
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // fchmod sets the exact mode, since mkostemp creates the file for its owner only and fchmod
    // ignores the umask.
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    // close stands first so that it runs even when an earlier step failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(pattern.c_str());
        return std::nullopt;
    }
    return pattern;
}

bool replaceDurably(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
    auto tmp = writeTemporary(file, bytes, mode);
    if (!tmp) return false;
    if (std::rename(tmp->c_str(), file.c_str()) != 0) {
        ::unlink(tmp->c_str());
        return false;
    }
    // Needed because the rename changes the directory, which the file's own fsync does not cover.
    // Its failure is not reported: the file is already replaced.
    syncDirectory(file.parent_path());
    return true;
}

} // namespace halvo::calendar
