/*
 * Reads regular files within a size limit and replaces files by way of a temporary in the same
 * directory. A write goes through TemporaryFile, whose steps gather failures in ok_ and report
 * them at finish(); renameInto then puts the finished file over the target. With Flush::ToDisk the
 * data is flushed before the rename and the directory after it, so that the new name does not
 * reach the disk ahead of its bytes. Temporaries left by a process that ended midway are found
 * again by their name pattern and age.
 */
#include "file/DurableFile.h"

#include "io/ReadAll.h"
#include "io/RegularFile.h"
#include "io/WriteAll.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace halvo::file {
namespace {

constexpr const char* kTemporarySuffix = ".tmp-XXXXXX";

} // namespace

std::optional<FileContent> readRegularFile(const std::filesystem::path& file, std::size_t limit) {
    io::RegularFile opened = io::openRegularFile(AT_FDCWD, file.c_str(), O_NOCTTY);
    // Refuses an oversized file before reading any of it. The limit is passed to readAll as well,
    // because the file can grow after its size was taken.
    if (opened.fd.get() < 0 || static_cast<std::size_t>(opened.status.st_size) > limit)
        return std::nullopt;
    std::optional<std::string> bytes = io::readAll(opened.fd.get(), limit);
    if (!bytes) return std::nullopt;
    // The stamp dates from before the bytes were read, so a write during the read shows as a
    // difference from the file's later stamp, not as a match with content it does not describe.
    return FileContent{std::move(*bytes), stampFrom(opened.status),
                       static_cast<mode_t>(opened.status.st_mode & 07777)};
}

// "notes" with ".tmp-XXXXXX" gives ".notes.tmp-XXXXXX".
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

// mkostemp replaces the six X's inside path_ itself, so path_ must be initialised before fd_ and
// afterwards holds the real name. The temporary sits in the target's own directory because a
// rename cannot cross file systems.
TemporaryFile::TemporaryFile(const std::filesystem::path& file)
    : path_(file.parent_path() / hiddenName(file.filename(), kTemporarySuffix)),
      fd_(::mkostemp(path_.data(), O_CLOEXEC)) {}

// finish() sets fd_ to -1, so a file handed on is neither closed again nor unlinked here.
TemporaryFile::~TemporaryFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
}

void TemporaryFile::setPermissions(mode_t mode) {
    // Once ok_ is false it stays false, and later steps do nothing.
    ok_ = ok_ && fd_ >= 0 && ::fchmod(fd_, mode) == 0;
}

void TemporaryFile::write(std::string_view bytes) {
    ok_ = ok_ && fd_ >= 0 && io::writeAll(fd_, bytes);
}

std::optional<std::filesystem::path> TemporaryFile::finish(Flush flush) {
    if (fd_ < 0) return std::nullopt;
    bool ok = ok_ && (flush == Flush::No || ::fsync(fd_) == 0);
    // The close stands left of && so that it runs even after a failed step, and its own failure
    // counts too. With fd_ now -1, a second finish() returns none.
    ok = ::close(std::exchange(fd_, -1)) == 0 && ok;
    if (!ok) {
        ::unlink(path_.c_str());
        return std::nullopt;
    }
    return path_;
}

std::optional<std::filesystem::path> writeTemporary(const std::filesystem::path& file,
                                                    std::string_view bytes, mode_t mode) {
    TemporaryFile temporary(file);
    temporary.setPermissions(mode);
    temporary.write(bytes);
    return temporary.finish(Flush::ToDisk);
}

void removeStaleTemporaries(const std::filesystem::path& dir, std::chrono::seconds age) {
    std::string_view suffix = kTemporarySuffix;
    // Leaves ".tmp-", the fixed part to look for.
    suffix.remove_suffix(6); // the random part
    std::time_t now = std::time(nullptr);
    // Runs before every write of a collection of perhaps tens of thousands of
    // items: the listing is read as it comes, with nothing made per entry.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* entry = ::readdir(d)) {
        std::string_view name = entry->d_name;
        // The last match is taken, since the file's own name may contain the suffix. For
        // ".notes.tmp-aB3xYz", `at` is 6 and the length 17 = 6 + 5 + 6, so it qualifies; a longer
        // or shorter tail does not.
        std::size_t at = name.rfind(suffix);
        if (!name.starts_with('.') || at == std::string_view::npos ||
            name.size() != at + suffix.size() + 6)
            continue;
        struct stat st {};
        // Links are not followed, so a symbolic link fails the regular file test and stays. So
        // does a file dated in the future, whose age is negative.
        if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && now - st.st_mtim.tv_sec > age.count())
            ::unlinkat(::dirfd(d), entry->d_name, 0);
    }
    ::closedir(d);
}

bool renameInto(const std::filesystem::path& temporary, const std::filesystem::path& file,
                Flush flush) {
    if (std::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    if (flush == Flush::ToDisk) syncDirectory(file.parent_path());
    return true;
}

bool replaceDurably(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
    auto tmp = writeTemporary(file, bytes, mode);
    // Without a temporary nothing is renamed and the target is untouched; renameInto flushes the
    // directory by default.
    return tmp && renameInto(*tmp, file);
}

} // namespace halvo::file
