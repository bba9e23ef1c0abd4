/*
 * Turns stat results into stamps that can be compared for equality, and tells whether a stamp is
 * old enough to rely on. Both lookups check the file type before they build one, so a stamp from
 * them is for a regular file or a directory respectively.
 */
#include "file/FileStamp.h"

namespace halvo::file {

FileStamp stampFrom(const struct stat& st) {
    return FileStamp{{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                      st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                      st.st_ctim.tv_nsec}};
}

bool FileStamp::settled(std::time_t now) const {
    // Positions of the two seconds fields in the order stampFrom writes them; they must change
    // together with it.
    constexpr std::size_t mtime = 3, ctime = 5;
    std::time_t before = now - kSettleSeconds;
    // With `now` at 100 the bound is 98: a time of 97 is settled, 98 is not. The change time
    // counts too, because a program can set the modification time back.
    return values[mtime] < before && values[ctime] < before;
}

std::optional<FileStamp> stampOf(const char* file, int dir) {
    struct stat st {};
    if (::fstatat(dir, file, &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return stampFrom(st);
}

std::optional<FileStamp> directoryStampOf(int dir) {
    struct stat st {};
    if (dir < 0 || ::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return stampFrom(st);
}

} // namespace halvo::file
