// A cache file's bytes, mapped rather than read: the index of a big collection
// is megabytes, and a lookup touches little of it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace halvo::calendar::vdir {

struct MappedFile {
    std::shared_ptr<const char> bytes; // shared by what points into them
    std::size_t size = 0;

    std::string_view view() const { return {bytes.get(), size}; }
};

// The whole of `file`, or none when it is not a plain file of at most
// `maxSize` bytes. Cache files are only ever replaced by a rename, never
// shortened in place, so a mapping stays whole while it is used.
std::optional<MappedFile> mapFile(const std::filesystem::path& file, std::size_t maxSize);

} // namespace halvo::calendar::vdir
