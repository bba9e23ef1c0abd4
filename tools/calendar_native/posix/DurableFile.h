// Reading and writing files so that a reader or a crash never sees half of
// one, and nothing that is not a plain file is ever waited on.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace halvo::calendar {

// What a file was when it was read: a different one, or the same one written
// since, gives a different identity.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
    mode_t mode = 0;
    bool operator==(const FileIdentity& o) const;
};

std::optional<FileIdentity> identityOf(const std::filesystem::path& file);

struct FileContent {
    std::string bytes;
    FileIdentity identity;
};

// The whole of a regular file (a symbolic link to one included) of at most
// `limit` bytes; none for anything else, a FIFO or a device among them, which
// is never opened in a way that could wait.
std::optional<FileContent> readRegularFile(const std::filesystem::path& file, std::size_t limit);

// "." + name + suffix: a name that directory listings pass over.
std::string hiddenName(const std::filesystem::path& name, const char* suffix);

// Flushes a directory's entries (a rename or link within it) to disk.
void syncDirectory(const std::filesystem::path& dir);

// A hidden temporary file beside `file` holding `bytes` with `mode`, flushed to
// disk; none when it could not be written (nothing is left behind then).
std::optional<std::filesystem::path> writeTemporary(const std::filesystem::path& file,
                                                    std::string_view bytes, mode_t mode);

// Removes the hidden temporaries writeTemporary left in `dir` (a process ended
// while writing) that are older than `age`.
void removeStaleTemporaries(const std::filesystem::path& dir, std::chrono::seconds age);

// Renames a written temporary over `file` and flushes the directory; on failure
// the temporary is removed and false returned.
bool renameInto(const std::filesystem::path& temporary, const std::filesystem::path& file);

// Replaces `file` with `bytes` through writeTemporary and a rename; false when
// it could not, in which case `file` is as it was.
bool replaceDurably(const std::filesystem::path& file, std::string_view bytes, mode_t mode);

} // namespace halvo::calendar
