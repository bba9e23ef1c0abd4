// What a file is like when it is looked at: a different file, or the same one
// written since, has another stamp.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

namespace halvo::file {

struct FileStamp {
    // Device, inode, size, then the seconds and nanoseconds of the
    // modification and of the change, in the order a stamp is written out;
    // all zeros stands for no stamp.
    std::array<std::int64_t, 7> values{};

    bool operator==(const FileStamp&) const = default;
    bool none() const { return *this == FileStamp{}; }

    // Whether the stamp is old enough that no later change can share its
    // clock tick: a file written within this many seconds may be written
    // again without its stamp showing it.
    static constexpr std::time_t kSettleSeconds = 2;
    bool settled(std::time_t now = std::time(nullptr)) const;
};

FileStamp stampFrom(const struct stat& st);

// The stamp of the regular file `file` (a symbolic link to one included),
// relative to the directory `dir` when that is open.
std::optional<FileStamp> stampOf(const char* file, int dir = AT_FDCWD);

// The stamp of the open directory `dir`: it changes whenever a name in it is
// made, removed or renamed.
std::optional<FileStamp> directoryStampOf(int dir);

} // namespace halvo::file
