// A new version of a cache file, written beside it and renamed into place: a
// reader sees the old file or the new one, never half of one, and two runs
// writing at once cannot mix. A cache needs no flush to disk: a file lost in a
// crash only costs speed.
#pragma once

#include "file/DurableFile.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace halvo::calendar::vdir {

class ReplacingFile {
public:
    // Opens a hidden file beside `file`, making its private directories first.
    explicit ReplacingFile(std::filesystem::path file);

    explicit operator bool() const { return temporary_ && *temporary_; }
    void write(std::string_view bytes);
    // Renames the new file into place when every write went through. Without
    // it the hidden file is removed, and `file` stays as it was.
    void place();

private:
    std::filesystem::path file_;
    std::optional<file::TemporaryFile> temporary_;
};

} // namespace halvo::calendar::vdir
