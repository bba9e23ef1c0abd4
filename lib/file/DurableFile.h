// Reading and writing files so that a reader or a crash never sees half of
// one, and nothing that is not a plain file is ever waited on.
#pragma once

#include "file/FileStamp.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace halvo::file {

struct FileContent {
    std::string bytes;
    FileStamp stamp;        // of the file that was read
    mode_t permissions = 0; // its permission bits then
};

// The whole of a regular file (a symbolic link to one included) of at most
// `limit` bytes; none for anything else, a FIFO or a device among them, which
// is never opened in a way that could wait.
std::optional<FileContent> readRegularFile(const std::filesystem::path& file, std::size_t limit);

// "." + name + suffix: a name that directory listings pass over.
std::string hiddenName(const std::filesystem::path& name, const char* suffix);

// Flushes a directory's entries (a rename or link within it) to disk.
void syncDirectory(const std::filesystem::path& dir);

// Whether a write is flushed to disk before it counts: a file that may be lost
// in a crash (a cache) needs no flush.
enum class Flush : bool { No, ToDisk };

// A hidden temporary file beside `file`, written and then handed on to be
// renamed over `file` or linked to its name. Removed unless handed on.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& file);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    // Each step counts only when every one before it went through.
    void setPermissions(mode_t mode);
    void write(std::string_view bytes);
    // Closes the file, flushed first when asked: its path when every step
    // went through; none otherwise, and the file is removed.
    std::optional<std::filesystem::path> finish(Flush flush);

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = true;
};

// A hidden temporary file beside `file` holding `bytes` with `mode`, flushed to
// disk; none when it could not be written (nothing is left behind then).
std::optional<std::filesystem::path> writeTemporary(const std::filesystem::path& file,
                                                    std::string_view bytes, mode_t mode);

// Removes the hidden temporaries a TemporaryFile left in `dir` (a process
// ended while writing) that are older than `age`.
void removeStaleTemporaries(const std::filesystem::path& dir, std::chrono::seconds age);

// Renames a written temporary over `file`, then flushes the directory when
// asked; on failure the temporary is removed and false returned.
bool renameInto(const std::filesystem::path& temporary, const std::filesystem::path& file,
                Flush flush = Flush::ToDisk);

// Replaces `file` with `bytes` through writeTemporary and a rename; false when
// it could not, in which case `file` is as it was.
bool replaceDurably(const std::filesystem::path& file, std::string_view bytes, mode_t mode);

} // namespace halvo::file
