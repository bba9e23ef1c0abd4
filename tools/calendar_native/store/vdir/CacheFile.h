// A cache file opened for reading in parts. Another process may shorten or
// rewrite the file while a run uses it: each part is copied into memory, and
// only a copy that was checked is believed.
#pragma once

#include "io/Fd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::calendar::vdir {

// Bytes copied out of a cache file.
struct CacheBytes {
    std::shared_ptr<const char> bytes; // shared by what points into them
    std::size_t size = 0;

    std::string_view view() const { return {bytes.get(), size}; }
};

struct CacheFile {
    io::Fd fd;
    std::uint64_t size = 0; // when it was opened

    // Exactly `n` bytes from `at`; none when the file holds fewer there now.
    std::optional<CacheBytes> part(std::uint64_t at, std::size_t n) const;
    // The same into `into`, which keeps its memory from one read to the next.
    bool partInto(std::string& into, std::uint64_t at, std::size_t n) const;
};

// Reads parts of a cache file through one buffer, which takes what follows
// each part along: the parts a run asks for next often lie there.
class CacheWindow {
public:
    explicit CacheWindow(std::size_t size) : size_(size) {}
    // `n` bytes from `at` of `file`, reading no further than `end`; valid
    // until the next read.
    std::optional<std::string_view> read(const CacheFile& file, std::uint64_t at, std::size_t n,
                                         std::uint64_t end);

private:
    std::size_t size_;
    std::string bytes_;
    std::uint64_t at_ = 0;
};

// `file` opened, or none when it is not a plain file of at most `maxSize` bytes.
std::optional<CacheFile> openCacheFile(const std::filesystem::path& file, std::size_t maxSize);

} // namespace halvo::calendar::vdir
