// A new version of a cache file, written beside it and renamed into place: a
// reader sees the old file or the new one, never half of one, and two runs
// writing at once cannot mix. A cache needs no flush to disk: a file lost in a
// crash only costs speed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace halvo::calendar::vdir {

class ReplacingFile {
public:
    // Opens a hidden file beside `file`, making its private directories first.
    explicit ReplacingFile(std::filesystem::path file);
    // Without place(): the hidden file is removed, and `file` stays as it was.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    void write(std::string_view bytes);
    // Renames the new file into place when every write went through.
    void place();

private:
    std::filesystem::path file_;
    std::string temporary_;
    int fd_ = -1;
    bool ok_ = true;
};

} // namespace halvo::calendar::vdir
