// A cache file's bytes, read into memory once. Another process may shorten
// or rewrite the file while a run uses it; a copy is what was checked, and is
// all that is read afterwards.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace halvo::calendar::vdir {

struct CacheFile {
    std::shared_ptr<const char> bytes; // shared by what points into them
    std::size_t size = 0;

    std::string_view view() const { return {bytes.get(), size}; }
};

// The whole of `file`, or none when it is not a plain file of at most
// `maxSize` bytes, or changes size while it is read.
std::optional<CacheFile> readCacheFile(const std::filesystem::path& file, std::size_t maxSize);

} // namespace halvo::calendar::vdir
