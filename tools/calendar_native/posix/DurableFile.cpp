/*
 * Reads bounded regular files together with their identity, and replaces files by way of a
 * temporary. A replacement runs in a fixed order: write beside the target, flush the data, rename
 * over the target, flush the directory. Temporaries orphaned by a process that died are recognised
 * by their name pattern and removed once old enough.
 */
#include "posix/DurableFile.h"

#include "io/ReadAll.h"
#include "io/RegularFile.h"
#include "io/WriteAll.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo::calendar {
namespace {

// mkostemp requires the six X at the end and overwrites them.
constexpr const char* kTemporarySuffix = ".tmp-XXXXXX";

FileIdentity identityFrom(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, st.st_mode};
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

// The inode tells a replaced file from the old one, and the change time shows a rewrite even when
// the modification time was set back.
bool FileIdentity::operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           sameTime(modified, o.modified) && sameTime(changed, o.changed) && mode == o.mode;
}

std::optional<FileIdentity> identityOf(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return identityFrom(st);
}

std::optional<FileContent> readRegularFile(const std::filesystem::path& file, std::size_t limit) {
    io::RegularFile opened = io::openRegularFile(AT_FDCWD, file.c_str(), O_NOCTTY);
    if (opened.fd.get() < 0 || static_cast<std::size_t>(opened.status.st_size) > limit)
        return std::nullopt;
    // The limit applies again here because the file may have grown since its size was taken.
    std::optional<std::string> bytes = io::readAll(opened.fd.get(), limit);
    if (!bytes) return std::nullopt;
    // The identity comes from the status delivered with the descriptor, not from a new lookup of
    // the path, which a rename may have pointed at another file.
    return FileContent{std::move(*bytes), identityFrom(opened.status)};
}

std::string hiddenName(const std::filesystem::path& name, const char* suffix) {
    std::string out = ".";
    out += name.string();
    out += suffix;
    return out;
}

void syncDirectory(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::optional<std::filesystem::path> writeTemporary(const std::filesystem::path& file,
                                                    std::string_view bytes, mode_t mode) {
    // Staying in the target's directory keeps both names on one file system, which rename needs.
    std::string pattern = file.parent_path() / hiddenName(file.filename(), kTemporarySuffix);
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // fchmod sets the exact mode, since mkostemp creates the file as 0600. The data is flushed
    // before any rename, or a crash could leave the new name on incomplete contents.
    bool ok = ::fchmod(fd, mode) == 0 && io::writeAll(fd, bytes) && ::fsync(fd) == 0;
    // close stands first so that it runs even after an earlier step failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(pattern.c_str());
        return std::nullopt;
    }
    return pattern;
}

void removeStaleTemporaries(const std::filesystem::path& dir, std::chrono::seconds age) {
    std::string_view suffix = kTemporarySuffix;
    suffix.remove_suffix(6); // the random part
    std::time_t now = std::time(nullptr);
    // Runs before every write of a collection of perhaps tens of thousands of
    // items: the listing is read as it comes, with nothing made per entry.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* entry = ::readdir(d)) {
        std::string_view name = entry->d_name;
        // The name must end in the suffix plus six characters: in ".a.ics.tmp-Ab12Cd" the suffix
        // is at 6, and 6 + 5 + 6 is the full length of 17.
        std::size_t at = name.rfind(suffix);
        if (!name.starts_with('.') || at == std::string_view::npos ||
            name.size() != at + suffix.size() + 6)
            continue;
        struct stat st {};
        // A symbolic link is judged as itself and so left alone; a recent temporary may belong to
        // a writer still at work.
        if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && now - st.st_mtim.tv_sec > age.count())
            ::unlinkat(::dirfd(d), entry->d_name, 0);
    }
    ::closedir(d);
}

bool renameInto(const std::filesystem::path& temporary, const std::filesystem::path& file) {
    if (std::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename is itself a directory change and needs its own flush to survive a crash.
    syncDirectory(file.parent_path());
    return true;
}

bool replaceDurably(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
    auto tmp = writeTemporary(file, bytes, mode);
    return tmp && renameInto(*tmp, file);
}

} // namespace halvo::calendar
