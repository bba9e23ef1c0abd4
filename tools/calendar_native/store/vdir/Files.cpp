#include "store/vdir/Files.h"

#include "store/EventStore.h"
#include "store/vdir/Bounds.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo::calendar::vdir {
namespace {

// Some time for a writer of an older build, which took no lock, to finish.
constexpr std::chrono::seconds kStaleAfter{60};

[[noreturn]] void cannotSave() {
    throw StoreError("The event could not be saved.");
}

[[noreturn]] void changedMeanwhile() {
    throw StoreError("The event was changed by another program meanwhile; nothing was saved.");
}

// Whether the file is still the one read: its stamp, and its permission bits,
// which a rewrite would otherwise set back.
bool unchangedSince(const std::filesystem::path& file, const file::FileStamp& read,
                    mode_t permissions) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && file::stampFrom(st) == read &&
           (st.st_mode & 07777) == permissions;
}

} // namespace

std::optional<file::FileContent> readItemFile(const std::filesystem::path& file) {
    return file::readRegularFile(file, kMaxItemSize);
}

std::optional<std::string> readFile(const std::filesystem::path& file) {
    std::optional<file::FileContent> content = readItemFile(file);
    if (!content) return std::nullopt;
    return std::move(content->bytes);
}

void replaceFile(const std::filesystem::path& file, const std::string& bytes,
                 const file::FileStamp& read, mode_t permissions) {
    auto temporary = file::writeTemporary(file, bytes, permissions);
    if (!temporary) cannotSave();
    if (!unchangedSince(file, read, permissions)) {
        ::unlink(temporary->c_str());
        changedMeanwhile();
    }
    if (!file::renameInto(*temporary, file)) cannotSave();
}

bool createFile(const std::filesystem::path& file, const std::string& bytes) {
    auto temporary = file::writeTemporary(file, bytes, 0600);
    if (!temporary) cannotSave();
    const std::filesystem::path& tmp = *temporary;
    // link() fails rather than replace an existing file; where a file system
    // has no hard links, a rename that refuses to replace does the same.
    int rc = ::link(tmp.c_str(), file.c_str());
    int error = errno;
    if (rc != 0 && (error == EPERM || error == EOPNOTSUPP || error == ENOSYS)) {
        rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE);
        error = errno;
        if (rc == 0) {
            file::syncDirectory(file.parent_path());
            return true;
        }
    }
    ::unlink(tmp.c_str());
    if (rc != 0) {
        if (error == EEXIST) return false;
        cannotSave();
    }
    file::syncDirectory(file.parent_path());
    return true;
}

void removeFile(const std::filesystem::path& file, const file::FileStamp& read,
                mode_t permissions) {
    if (!unchangedSince(file, read, permissions)) changedMeanwhile();
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        throw StoreError("The event could not be removed.");
    file::syncDirectory(file.parent_path());
}

CollectionLock::CollectionLock(const std::filesystem::path& dir)
    : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) cannotSave();
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd_);
            cannotSave();
        }
    }
    // Under the lock no writer of this tool is busy here: what a killed one
    // left behind can go.
    file::removeStaleTemporaries(dir, kStaleAfter);
}

// Closing the descriptor releases the lock.
CollectionLock::~CollectionLock() {
    ::close(fd_);
}

std::string newUuid() {
    std::array<unsigned char, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) cannotSave();
        got += static_cast<std::size_t>(n);
    }
    // The version takes the high half of byte 6 and the variant the top two bits of byte 8: 0xFF
    // becomes 0x4F and 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

} // namespace halvo::calendar::vdir
